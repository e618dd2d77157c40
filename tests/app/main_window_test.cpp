/*
 * Drives the whole window set through its main window as a user would, reading back labels, the
 * current channel, the history window and request counts on local loopback servers. Settings
 * written with putSettings before start() shape the window that start() builds. Tests that start
 * more than once destroy the set in between. Play returns while an opening is still connecting, so
 * tests wait with OpeningsEnded before reading the outcome. Tests that change a process-wide
 * state, such as the simulated tray, set it back before they end.
 */
#include <functional>
#include <ostream>

#include <QAbstractItemView>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QScreen>
#include <QSignalBlocker>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include "app/main.h"
#include "app/window_set.h"
#include "audio/audio.h"
#include "desktop/open_request.h"
#include "platform/tray_icon.h"
#include "playback/equa.h"
#include "playback/stream_player.h"
#include "settings/settings.h"
#include "tests/support/current_channel.h"
#include "tests/support/dialogs.h"
#include "tests/support/loopback_server.h"
#include "tests/support/qt_printers.h"
#include "tests/support/radio_server.h"
#include "tests/support/window_set_fixture.h"
#include "windows/linkprop.h"
#include "windows/links.h"

namespace {

class MainWindowTest : public testsupport::WindowSetTest {
protected:
    // Focuses the address edit so the key clicks land there. keyClicks adds to whatever text is
    // already present, so callers that want a new address first select all of it or clear it.
    static void typeAddress(const QString &address) {
        Form1->JvEdit1->setFocus();
        QTest::keyClicks(Form1->JvEdit1, address);
    }
};

// A start with no settings file gives the design size and full volume, shows the address edit
// rather than the station list, shows the playlist, and writes no settings file just by starting.
TEST_F(MainWindowTest, FirstStartWithoutASettingsFile) {
    start();
    EXPECT_EQ(Form1->windowTitle(), QStringLiteral("Velotune Player"));
    EXPECT_EQ(Form1->size(), QSize(288, 584));
    EXPECT_EQ(Form1->JvTrackBar1->value(), 100);
    EXPECT_EQ(Form1->VolPerLbl->text(), QStringLiteral("100%"));
    EXPECT_FALSE(Form1->JvEdit1->isHidden());
    EXPECT_TRUE(Form1->JvComboBox1->isHidden());
    EXPECT_FALSE(Form1->JvPlaylist1->isHidden());
    EXPECT_FALSE(QFile::exists(settingsPath()));

    // Every window exists, hidden, in its class.
    EXPECT_NE(Form2, nullptr);
    // The link-properties window, like the others, exists from the start and stays hidden until
    // asked for.
    EXPECT_NE(Form13, nullptr);
    EXPECT_TRUE(Form13->isHidden());
    EXPECT_EQ(Form13->windowTitle(), QStringLiteral("Link properties"));
}

TEST_F(MainWindowTest, StoredSettingsShapeTheWindow) {
    struct Case {
        const char *settings;
        int volume;
        bool editShown;
        int height;
        bool playlist;
    };
    // Stored volumes are kept within 0..100: 150 gives 100, -5 gives 0, and "loud" gives the
    // design 100. Only "Item", with that case, switches to the station list. 0x26A is 618, the
    // full height, so that row alone cannot tell a hex reading from the fallback; the parametrised
    // suite below checks hex on its own.
    const Case cases[] = {
        {"[Volume]\nDefault=150\n", 100, true, 584, true},
        {"[Volume]\nDefault=-5\n", 0, true, 584, true},
        {"[Volume]\nDefault=0\n", 0, true, 584, true}, // a muted start the user chose
        {"[Volume]\nDefault=loud\n", 100, true, 584, true},
        {"[Volume]\nDefault=75\n[main]\nURLMode=Item\n", 75, false, 584, true},
        {"[main]\nURLMode=item\n", 100, true, 584, true},
        {"[design]\nheightform=318\nplaylist=0\n", 100, true, 284, false},
        {"[design]\nheightform=0x26A\nplaylist=2\n", 100, true, 584, true},
        {"[design]\nheightform=tall\nplaylist=no\n", 100, true, 584, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.settings);
        putSettings(c.settings);
        start();
        EXPECT_EQ(Form1->JvTrackBar1->value(), c.volume);
        EXPECT_EQ(Form1->VolPerLbl->text(), QString::number(c.volume) + u'%');
        EXPECT_EQ(!Form1->JvEdit1->isHidden(), c.editShown);
        EXPECT_EQ(Form1->JvComboBox1->isHidden(), c.editShown);
        EXPECT_EQ(Form1->height(), c.height);
        EXPECT_EQ(!Form1->JvPlaylist1->isHidden(), c.playlist);
        // Destroyed before the next case, since each start() builds a new window set from the file
        // just put.
        DestroyWindowSet();
    }
}

// One stored heightform value and the outer height it should give. The widget's own height is 34
// less, so 318 stored gives 284.
struct HeightCase {
    const char *name;
    const char *stored;
    int outerHeight;
};

void PrintTo(const HeightCase &c, std::ostream *out) {
    *out << c.name;
}

class StoredHeightTest : public MainWindowTest, public ::testing::WithParamInterface<HeightCase> {};

// Values from 318 to 618, in decimal or in hex (0x13E is 318), are taken as they are. Zero,
// negatives, 317, 619, 100000 and 0x7FFFFFFF all fall back to the full 618.
TEST_P(StoredHeightTest, HeightsOutsideTheDesignedRangeReadAsTheFullHeight) {
    const HeightCase &c = GetParam();
    putSettings(QByteArray("[design]\nheightform=") + c.stored + "\n");
    start();
    EXPECT_EQ(Form1->height(), c.outerHeight - 34);
}

// The name generator labels each instance with its case name, so a failure reports "Zero" or
// "HexLargest" rather than an index.
INSTANTIATE_TEST_SUITE_P(
    Values, StoredHeightTest,
    ::testing::Values(HeightCase{"Zero", "0", 618}, HeightCase{"Negative", "-5", 618},
                      HeightCase{"Huge", "100000", 618}, HeightCase{"BelowTheShortest", "317", 618},
                      HeightCase{"Shortest", "318", 318}, HeightCase{"Between", "500", 500},
                      HeightCase{"Full", "618", 618}, HeightCase{"AboveTheFull", "619", 618},
                      HeightCase{"HexShortest", "0x13E", 318},
                      HeightCase{"HexLargest", "0x7FFFFFFF", 618}),
    [](const ::testing::TestParamInfo<HeightCase> &param) { return param.param.name; });

TEST_F(MainWindowTest, ControlsSitAtTheirPlaces) {
    start();
    struct Case {
        QWidget *control;
        QRect geometry;
    };
    // The address edit and the station list share the spot at (64, 96), because only one of them
    // shows, as chosen by URLMode.
    const Case cases[] = {
        {Form1->PaintBox1, QRect(176, 8, 105, 49)},
        {Form1->JvEdit1, QRect(64, 96, 217, 19)},
        {Form1->JvComboBox1, QRect(64, 96, 217, 21)},
        {Form1->JvFilenameEdit1, QRect(72, 128, 209, 19)},
        {Form1->JvTrackBar1, QRect(40, 152, 249, 25)},
        {Form1->JvBitBtn1, QRect(8, 232, 75, 25)},
        {Form1->JvBitBtn2, QRect(88, 232, 75, 25)},
        {Form1->JvBitBtn3, QRect(168, 232, 75, 25)},
        {Form1->JvPlaylist1, QRect(8, 264, 273, 289)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.control->metaObject()->className());
        EXPECT_EQ(c.control->geometry(), c.geometry);
    }
    EXPECT_EQ(Form1->JvLabel3->pos(), QPoint(8, 96));
    EXPECT_EQ(Form1->JvLabel3->text(), QStringLiteral("Add URL:"));
    EXPECT_EQ(Form1->JvLabel4->text(), QStringLiteral("Add Playlist:"));
    EXPECT_EQ(Form1->CPULabel->pos(), QPoint(8, 560));
    EXPECT_EQ(Form1->SecLbl->pos(), QPoint(192, 200));
    EXPECT_EQ(Form1->JvBitBtn1->text(), QStringLiteral("Play"));
    // Without stored settings the station list holds three entries, and the first one is chosen.
    EXPECT_EQ(Form1->JvComboBox1->count(), 3);
    EXPECT_EQ(Form1->JvComboBox1->currentIndex(), 0);
    // The captions fit beside the controls they label.
    EXPECT_LE(Form1->JvLabel3->geometry().right(), 64);
    EXPECT_LE(Form1->JvLabel4->geometry().right(), 72);
}

TEST_F(MainWindowTest, MainMenuItemsInOrder) {
    start();
    QStringList items;
    for (QAction *action : Form1->PopupMenu1->actions())
        items << (action->isSeparator() ? QStringLiteral("-") : action->text());
    // Separators read as "-", so this list pins both the order of the items and their grouping.
    EXPECT_EQ(items, (QStringList{"Help",
                                  "Settings...",
                                  "Close to tray",
                                  "Record",
                                  "Go live",
                                  "Language",
                                  "Web Streaming",
                                  "Format",
                                  "Plugins",
                                  "Equalizer",
                                  "History",
                                  "Find stations...",
                                  "Titles...",
                                  "-",
                                  "What's new...",
                                  "-",
                                  "About",
                                  "Updates...",
                                  "-",
                                  "Exit"}));
    // The tray icon uses this same menu object, so both menus change together.
    EXPECT_EQ(Form1->CoolTrayIcon1->Menu(), Form1->PopupMenu1);
    EXPECT_TRUE(Form1->CoolTrayIcon1->Visible());
    // These actions are not among the top-level items listed above, so only their captions are
    // checked here.
    EXPECT_EQ(Form1->Changecolor1->text(), QStringLiteral("Change color..."));
    EXPECT_EQ(Form1->Streaminfo1->text(), QStringLiteral("Stream info"));
    EXPECT_EQ(Form1->SaveURL1->text(), QStringLiteral("Save URL..."));
}

// The format items behave as an exclusive group. MP3/MP4 is marked at start, and triggering
// another item unmarks the rest while MarkedFormat follows it. Triggering the item that is already
// marked leaves it marked rather than clearing it.
TEST_F(MainWindowTest, FormatItemsAreExclusiveAndChooseTheCall) {
    start();
    EXPECT_TRUE(Form1->MP3MP41->isChecked());
    Form1->AAC1->trigger();
    EXPECT_EQ(Form1->MarkedFormat(), playback::StreamFormat::Aac);
    EXPECT_FALSE(Form1->MP3MP41->isChecked());
    Form1->AAC1->trigger(); // clicking the marked item keeps it marked
    EXPECT_TRUE(Form1->AAC1->isChecked());
    Form1->AC31->trigger();
    EXPECT_EQ(Form1->MarkedFormat(), playback::StreamFormat::Ac3);
    EXPECT_FALSE(Form1->AAC1->isChecked());
}

// With the edit still empty, Play opens nothing: no channel, no header text and no history line.
TEST_F(MainWindowTest, PlayBeforeAnythingWasTypedOpensNothing) {
    start();
    QTest::mouseClick(Form1->JvBitBtn1, Qt::LeftButton);
    EXPECT_EQ(CurrentChannel, 0u);
    EXPECT_EQ(Form1->JvLabel1->text(), QString());
    EXPECT_TRUE(Form11->History().isEmpty());
}

TEST_F(MainWindowTest, AnAddressThatCannotBeOpenedMakesNoHistoryLine) {
    testsupport::HttpResponse notFound;
    notFound.status = 404;
    notFound.reason = "Not Found";
    // Every request to this server is answered with 404.
    testsupport::LoopbackServer server(notFound);
    start();
    const QString address = QString::fromStdString(server.Url("/missing"));
    typeAddress(address);
    // Counts and answers any message box from here on. A library failure must show none.
    const auto shown = testsupport::AnswerMessageBox();
    // Two Plays of the same address make two requests, so Play does not reuse a failed opening.
    for (int i = 0; i < 2; ++i) {
        QTest::mouseClick(Form1->JvBitBtn1, Qt::LeftButton);
        ASSERT_TRUE(testsupport::OpeningsEnded(*Form1->Opener()));
    }
    EXPECT_EQ(CurrentChannel, 0u);
    // The failed address is still kept as the current one even though nothing plays.
    EXPECT_EQ(CurrentURL, address);
    // The library's reason, in one line.
    EXPECT_EQ(Form1->JvLabel1->text(), QStringLiteral("HTTP/1.1 404 Not Found"));
    // The history holds what was heard.
    EXPECT_TRUE(Form11->History().isEmpty());
    EXPECT_EQ(shown->count, 0); // no message for a library failure
    EXPECT_EQ(server.Requests().size(), 2u);

    // An address that plays makes its line.
    testsupport::RadioServer radio;
    const QString live = QString::fromStdString(radio.AddStream("/live", {}));
    // Selected first so the typed address replaces the old one instead of being added to it.
    Form1->JvEdit1->selectAll();
    typeAddress(live);
    QTest::mouseClick(Form1->JvBitBtn1, Qt::LeftButton);
    ASSERT_TRUE(testsupport::OpeningsEnded(*Form1->Opener()));
    ASSERT_NE(CurrentChannel, 0u);
    ASSERT_EQ(Form11->History().size(), 1);
    EXPECT_TRUE(Form11->History()[0].endsWith(QStringLiteral(" Added ") + live));
}

// Play must return at once while the server stays silent, the window must keep handling input
// during the connect, and Stop must end the connect along with the server-side stream.
TEST_F(MainWindowTest, StopWhileConnectingEndsTheOpeningAndTheWindowAnswersMeanwhile) {
    testsupport::RadioServer radio;
    testsupport::RadioStream hanging;
    hanging.fault = testsupport::Fault::NoAnswer;
    const QString address = QString::fromStdString(radio.AddStream("/hang", hanging));
    start();
    Form1->show();
    typeAddress(address);
    QTest::mouseClick(Form1->JvBitBtn1, Qt::LeftButton);
    // Play has returned while the server keeps silent.
    EXPECT_TRUE(Form1->Opener()->Connecting());
    EXPECT_EQ(Form1->JvLabel1->text(), QStringLiteral("Connecting to 127.0.0.1..."));
    EXPECT_LT(Form1->JvLabel1->geometry().right(), Form1->PaintBox1->x());

    bool answered = false;
    // Queued so it runs while the connect is under way. Home on the slider sets the volume to 0,
    // which shows that input is handled, and Connecting() should still be true at that moment.
    QTimer::singleShot(0, [&answered] {
        QTest::keyClick(Form1->JvTrackBar1, Qt::Key_Home);
        answered = Form1->Opener()->Connecting();
    });
    // Waits until the server actually holds the connection, so that Stop meets a connect in
    // progress and not one that has not begun.
    ASSERT_TRUE(QTest::qWaitFor([&radio] { return radio.ActiveStreams() == 1; }, 5000));
    bool stopped = false;
    // Stop is pressed from the event loop 100 ms later.
    QTimer::singleShot(100, [&stopped] {
        QTest::mouseClick(Form1->JvBitBtn2, Qt::LeftButton);
        stopped = true;
    });
    ASSERT_TRUE(QTest::qWaitFor([&stopped] { return stopped; }, 5000));
    EXPECT_TRUE(answered);
    // The earlier Home key press reached the slider during the connect.
    EXPECT_EQ(Form1->VolPerLbl->text(), QStringLiteral("0%"));
    EXPECT_FALSE(Form1->Opener()->Connecting());
    EXPECT_EQ(Form1->JvLabel1->text(), QString());
    // Stop clears the header at once. The abandoned opening still has to wind down, and when it
    // has, it leaves no channel and no history line.
    ASSERT_TRUE(testsupport::OpeningsEnded(*Form1->Opener()));
    EXPECT_EQ(CurrentChannel, 0u);
    EXPECT_EQ(Form1->JvLabel1->text(), QString());
    EXPECT_TRUE(Form11->History().isEmpty()); // the opening came to nothing
    // The server sees the abandoned connection closed.
    EXPECT_TRUE(QTest::qWaitFor([&radio] { return radio.ActiveStreams() == 0; }, 5000));
}

struct FailureCase {
    const char *name;
    const char *path; // on the loopback radio; "" for a port where nothing listens
    const char *shown;
};

void PrintTo(const FailureCase &c, std::ostream *out) {
    *out << c.name;
}

class FailedOpeningTest : public MainWindowTest,
                          public ::testing::WithParamInterface<FailureCase> {};

// Every failure ends with no channel and no message box. The whole reason goes in the header's
// tooltip and, when it fits, in its text, which must end left of the spectrum box.
TEST_P(FailedOpeningTest, SaysWhyInOneLineWithoutAMessageBox) {
    testsupport::RadioServer radio;
    testsupport::HttpResponse notFound;
    notFound.status = 404;
    notFound.reason = "Not Found";
    radio.AddResponse("/missing", notFound);
    testsupport::RadioStream garbage;
    garbage.fault = testsupport::Fault::Garbage;
    radio.AddStream("/garbage", garbage);
    testsupport::RadioStream ac3;
    ac3.codec = testsupport::AudioCodec::Ac3;
    ac3.bitrate_kbps = 192;
    radio.AddStream("/ac3", ac3);
    const std::string path = GetParam().path;
    // An empty path selects the address on port 1, where the case expects a refused connection.
    const QString address = QString::fromStdString(
        path.empty() ? std::string("http://127.0.0.1:1/none") : radio.Url(path));
    start();
    typeAddress(address);
    const auto shown = testsupport::AnswerMessageBox();
    QTest::mouseClick(Form1->JvBitBtn1, Qt::LeftButton);
    ASSERT_TRUE(testsupport::OpeningsEnded(*Form1->Opener()));
    EXPECT_EQ(CurrentChannel, 0u);
    // Beside the spectrum, and whole in the tooltip.
    EXPECT_LT(Form1->JvLabel1->geometry().right(), Form1->PaintBox1->x());
    EXPECT_EQ(Form1->JvLabel1->toolTip(), QString::fromUtf8(GetParam().shown));
    // U+2026 is the ellipsis, so when the text was shortened to fit, only the tooltip is compared
    // in full.
    if (!Form1->JvLabel1->text().contains(u'\x2026')) {
        EXPECT_EQ(Form1->JvLabel1->text(), QString::fromUtf8(GetParam().shown));
    }
    EXPECT_TRUE(Form11->History().isEmpty());
    // Lets any queued message box appear before the count is read.
    QCoreApplication::processEvents();
    EXPECT_EQ(shown->count, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, FailedOpeningTest,
    ::testing::Values(FailureCase{"NotFound", "/missing", "HTTP/1.1 404 Not Found"},
                      FailureCase{"Refused", "", "Connection refused"},
                      FailureCase{"NotAudio", "/garbage", "Not an MP3 stream"},
                      // What would play it, when another Format item would.
                      FailureCase{"AnotherFormat", "/ac3",
                                  "Not an MP3 stream: it sends AC3, choose Format → AC3"}),
    [](const auto &param) { return std::string(param.param.name); });

// Rapid switching must end with the last request playing and every superseded opening closed,
// including those still stuck on a silent server.
TEST_F(MainWindowTest, ManyQuickPlaysAcrossHangingAndGoodStationsEndWithTheLast) {
    testsupport::RadioServer radio;
    testsupport::RadioStream hanging;
    hanging.fault = testsupport::Fault::NoAnswer;
    const QString hang = QString::fromStdString(radio.AddStream("/hang", hanging));
    const QString live =
        QString::fromStdString(radio.AddStream("/live", testsupport::RadioStream{}));
    start();
    Form1->JvComboBox1->addItems({hang, live});
    const int hangItem = Form1->JvComboBox1->count() - 2;
    typeAddress(live);
    // Station picks of the hanging one and Play of the typed one in turn;
    // Play comes last.
    for (int i = 0; i < 8; ++i) {
        // Even rounds pick the hanging station and odd rounds the live one. Each pick is followed
        // at once by Play of the typed live address, which supersedes it. Only even rounds give
        // the event loop a turn, so some openings are overtaken before they finish.
        Form1->JvComboBox1->setCurrentIndex(hangItem + i % 2);
        emit Form1->JvComboBox1->activated(Form1->JvComboBox1->currentIndex());
        QTest::mouseClick(Form1->JvBitBtn1, Qt::LeftButton);
        if (i % 2 == 0)
            QCoreApplication::processEvents();
    }
    ASSERT_TRUE(testsupport::OpeningsEnded(*Form1->Opener()));
    ASSERT_NE(CurrentChannel, 0u);
    EXPECT_EQ(CurrentURL, live);
    EXPECT_EQ(Form1->JvLabel1->text(), QStringLiteral("HTTP/1.0 200 OK"));
    // Only openings that came to an end made a line: of the typed station,
    // never of the hanging one (how many of the typed one's ended before
    // the next Play superseded them depends on the machine's speed).
    ASSERT_GE(Form11->History().size(), 1);
    for (const QString &line : Form11->History()) {
        EXPECT_TRUE(line.endsWith(live)) << line.toStdString();
        EXPECT_FALSE(line.contains(hang)) << line.toStdString();
    }
    // Exactly one stream stays open on the server: the one that plays. Every overtaken opening,
    // hanging ones included, has been closed.
    EXPECT_TRUE(QTest::qWaitFor([&radio] { return radio.ActiveStreams() == 1; }, 5000))
        << radio.ActiveStreams();

    // Last a hanging one, then Stop: nothing plays, nothing is left open.
    Form1->JvComboBox1->setCurrentIndex(hangItem);
    emit Form1->JvComboBox1->activated(Form1->JvComboBox1->currentIndex());
    QTest::mouseClick(Form1->JvBitBtn2, Qt::LeftButton);
    ASSERT_TRUE(testsupport::OpeningsEnded(*Form1->Opener()));
    EXPECT_EQ(CurrentChannel, 0u);
    EXPECT_TRUE(QTest::qWaitFor([&radio] { return radio.ActiveStreams() == 0; }, 5000))
        << radio.ActiveStreams();
}

// Tearing down the window set in the middle of a connect, as happens on exit, must leave no
// channel and must close the server's stream.
TEST_F(MainWindowTest, ExitWhileConnectingEndsTheOpening) {
    testsupport::RadioServer radio;
    testsupport::RadioStream hanging;
    hanging.fault = testsupport::Fault::NoAnswer;
    const QString hang = QString::fromStdString(radio.AddStream("/hang", hanging));
    start();
    typeAddress(hang);
    QTest::mouseClick(Form1->JvBitBtn1, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&radio] { return radio.ActiveStreams() == 1; }, 5000));
    // What the program does once its event loop has ended.
    DestroyWindowSet();
    EXPECT_EQ(CurrentChannel, 0u);
    EXPECT_TRUE(QTest::qWaitFor([&radio] { return radio.ActiveStreams() == 0; }, 5000));
}

TEST_F(MainWindowTest, VolumeSliderSetsTheLabel) {
    start();
    Form1->JvTrackBar1->setValue(75);
    EXPECT_EQ(Form1->VolPerLbl->text(), QStringLiteral("75%"));
    // Home moves the slider to its minimum, so the label reads 0%.
    QTest::keyClick(Form1->JvTrackBar1, Qt::Key_Home);
    EXPECT_EQ(Form1->VolPerLbl->text(), QStringLiteral("0%"));
}

TEST_F(MainWindowTest, PlaylistFileShowsEntriesWithoutExtensions) {
    const QString list = dir.filePath(QStringLiteral("stations.pls"));
    QFile file(list);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Lines end with CRLF. The expected entries drop only the extension, keeping the rest of an
    // address.
    file.write("first.mp3\r\nsecond.aac\r\nhttp://radio.example/third.m3u\r\n");
    file.close();
    start();
    testsupport::AnswerFileDialog(list);
    emit Form1->JvFilenameEdit1->ButtonClick();
    EXPECT_EQ(Form1->JvFilenameEdit1->text(), list);
    EXPECT_EQ(Form1->JvPlaylist1->Items(),
              (QStringList{"first", "second", "http://radio.example/third"}));

    // Cancelling changes nothing.
    testsupport::AnswerFileDialog(QString());
    emit Form1->JvFilenameEdit1->ButtonClick();
    EXPECT_EQ(Form1->JvPlaylist1->Items().size(), 3);
}

TEST_F(MainWindowTest, AnUnreadablePlaylistShowsTheErrorAndChangesNothing) {
    const QString list = dir.filePath(QStringLiteral("locked.m3u"));
    QFile file(list);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("a.mp3\n");
    file.close();
    start();
    // Gone between choosing and reading.
    testsupport::AnswerFileDialog(list, [list] { QFile::remove(list); });
    const auto shown = testsupport::AnswerMessageBox();
    emit Form1->JvFilenameEdit1->ButtonClick();
    EXPECT_EQ(shown->count, 1);
    EXPECT_TRUE(shown->text.contains(list)) << shown->text.toStdString();
    EXPECT_EQ(shown->title, QStringLiteral("Velotune Player"));
    EXPECT_TRUE(Form1->JvFilenameEdit1->text().isEmpty());
    EXPECT_TRUE(Form1->JvPlaylist1->Items().isEmpty());
}

TEST_F(MainWindowTest, SaveUrlWritesTheStationList) {
    start();
    const QString path = dir.filePath(QStringLiteral("saved.m3u8"));
    testsupport::AnswerFileDialog(path);
    Form1->SaveURL1->trigger();
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Three CRLF line ends, one for each entry of the three-station list present without stored
    // settings.
    EXPECT_EQ(file.readAll().count("\r\n"), 3);
}

TEST_F(MainWindowTest, CloseToTrayHidesOnlyWhileATrayShowsTheIcon) {
    // The simulated tray state is process-wide. It is reset with nullopt at the end so that it
    // does not carry into later tests.
    platform::TrayIcon::SimulateTray(false);
    start();
    Form1->show();
    // No tray: the window is minimised, not lost.
    Form1->Closetotray1->trigger();
    EXPECT_TRUE(Form1->isVisible());
    EXPECT_TRUE(Form1->isMinimized());
    Form1->CoolTrayIcon1Click();
    EXPECT_TRUE(Form1->isVisible());
    EXPECT_FALSE(Form1->isMinimized());

    // A tray that appears after the start shows the icon made visible then.
    platform::TrayIcon::SimulateTray(true);
    // The icon, made visible at start while no tray existed, shows as soon as a tray appears.
    EXPECT_TRUE(Form1->CoolTrayIcon1->Shown());
    Form1->Closetotray1->trigger();
    EXPECT_TRUE(Form1->isHidden());
    Form1->CoolTrayIcon1Click();
    EXPECT_TRUE(Form1->isVisible());
    EXPECT_FALSE(Form1->isMinimized());

    // The tray goes while the window is in it: the window comes back,
    // minimised, rather than being left with no way back.
    Form1->Closetotray1->trigger();
    ASSERT_TRUE(Form1->isHidden());
    platform::TrayIcon::SimulateTray(false);
    EXPECT_FALSE(Form1->CoolTrayIcon1->Shown());
    // The window does not return at once when the tray goes away, so this waits up to 10 s.
    EXPECT_TRUE(QTest::qWaitFor([] { return Form1->isVisible(); }, 10000));
    EXPECT_TRUE(Form1->isMinimized());
    platform::TrayIcon::SimulateTray(std::nullopt);
}

TEST_F(MainWindowTest, ExitEndsTheProgramWhateverCloseToTraySays) {
    // With closetotray=1, closing would normally send the window to the tray. Exit from the menu
    // must still end the program.
    putSettings("[design]\nclosetotray=1\n");
    platform::TrayIcon::SimulateTray(false);
    start();
    // The stored flag reaches the settings window's checkbox at start.
    ASSERT_TRUE(Form2->JvCheckBox1->isChecked());
    Form1->show();
    // From the tray's menu while a modal window is open: it closes too.
    QTimer::singleShot(0, [] { Form1->Equalizer1->trigger(); });
    QTimer::singleShot(100, [] {
        EXPECT_TRUE(Form10->isVisible());
        Form1->Exit1->trigger();
    });
    QTimer::singleShot(5000, [] { QCoreApplication::exit(1); }); // the deadline
    // exec must return 0 from Exit and not 1 from the deadline, and the modal equalizer must be
    // closed along with everything else.
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_FALSE(Form10->isVisible());
    platform::TrayIcon::SimulateTray(std::nullopt);
}

TEST_F(MainWindowTest, AModalWindowLeavesOtherWindowsAnswering) {
    // The tray's icon is a window of its own: a modal window must block
    // the main window, not it, or its menu (and Exit) is out of reach.
    start();
    Form1->show();
    QWidget other;
    other.setGeometry(0, 0, 50, 50);
    other.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&other));
    // Counts mouse presses that reach the watched object without swallowing them.
    struct Counter : QObject {
        int presses = 0;
        bool eventFilter(QObject *, QEvent *event) override {
            presses += event->type() == QEvent::MouseButtonPress;
            return false;
        }
    } onOther, onMain;
    other.installEventFilter(&onOther);
    Form1->JvBitBtn2->installEventFilter(&onMain);
    bool clicked = false;
    QTimer::singleShot(0, [] { Form1->Equalizer1->trigger(); });
    QTimer::singleShot(100, [&] {
        EXPECT_TRUE(Form10->isVisible());
        // Through the windows, as the window system delivers a click.
        QTest::mouseClick(other.windowHandle(), Qt::LeftButton, {}, QPoint(10, 10));
        QTest::mouseClick(Form1->windowHandle(), Qt::LeftButton, {},
                          Form1->JvBitBtn2->geometry().center());
        clicked = true;
        Form10->close();
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return clicked && !Form10->isVisible(); }, 5000));
    // The unrelated window still gets its press while the modal equalizer is open; only the main
    // window is blocked.
    EXPECT_EQ(onOther.presses, 1);
    EXPECT_EQ(onMain.presses, 0); // the main window is blocked
}

TEST_F(MainWindowTest, TheMainWindowOpensCentred) {
    start();
    Form1->show();
    // Placed before the frame is known: off by the frame's width at most.
    const QRect available = Form1->screen()->availableGeometry();
    const int frame = Form1->frameGeometry().width() - Form1->width();
    // The Manhattan distance between the frame's centre and the centre of the available area must
    // stay within twice the frame width. A position of (0, 0) would mean no placement was done.
    EXPECT_LE((Form1->frameGeometry().center() - available.center()).manhattanLength(), 2 * frame);
    EXPECT_NE(Form1->pos(), QPoint(0, 0));
}

TEST_F(MainWindowTest, TheOpenStationListIsReadable) {
    // URLMode=Item shows the station list, whose open popup must have readable contrast.
    putSettings("[main]\nURLMode=Item\n");
    start();
    Form1->show();
    Form1->JvComboBox1->showPopup();
    QAbstractItemView *list = Form1->JvComboBox1->view();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(list->window()));
    // An entry that is not the chosen one: its text against its ground.
    const QRect row = list->visualRect(list->model()->index(1, 0));
    const QImage shot = list->grab(row).toImage();
    double darkest = 1, brightest = 0;
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x) {
            const double l = shot.pixelColor(x, y).lightnessF();
            darkest = std::min(darkest, l);
            brightest = std::max(brightest, l);
        }
    // The ground, at the row's far end, is black; the text stands out white.
    EXPECT_LT(shot.pixelColor(shot.width() - 2, shot.height() / 2).lightnessF(), 0.1);
    // A lightness spread above 0.7 between the darkest and the brightest pixel means the text
    // stands out strongly against the black ground.
    EXPECT_GT(brightest - darkest, 0.7);
    Form1->JvComboBox1->hidePopup();
}

TEST_F(MainWindowTest, ClosingTheMainWindowEndsTheProgram) {
    start();
    Form1->show();
    QTimer::singleShot(0, [] { Form1->close(); });
    // Exiting with 1 after 5 s turns a hang into a failure instead of a blocked run.
    QTimer::singleShot(5000, [] { QCoreApplication::exit(1); }); // the deadline
    EXPECT_EQ(QApplication::exec(), 0);
}

TEST_F(MainWindowTest, StatusRefreshWithoutAChannel) {
    start();
    // One refresh tick with nothing played fills in the clock and the CPU load but leaves the
    // title, elapsed time and bitrate empty.
    Form1->JvTimer1Timer();
    EXPECT_FALSE(Form1->DateTimeLbl->text().isEmpty());
    EXPECT_EQ(Form1->JvLabel6->text(), QString());
    // Nothing played: no figures.
    EXPECT_EQ(Form1->SecLbl->text(), QString());
    EXPECT_EQ(Form1->JvLabel2->text(), QString());
    EXPECT_TRUE(Form1->CPULabel->text().startsWith(QStringLiteral("CPU Using: ")));
    // The resting marks, five rows above the bottom of the box.
    const QImage &canvas = Form1->PaintBox1->Canvas();
    ASSERT_EQ(canvas.size(), QSize(105, 49));
    // The canvas is the paint box's 105×49. Row 44 (49 − 5) holds the yellow resting marks and the
    // row above it is black.
    EXPECT_EQ(canvas.pixel(0, 49 - 5), qRgb(255, 255, 0));
    EXPECT_EQ(canvas.pixel(0, 49 - 6), qRgb(0, 0, 0));
}

// Hidden or minimised, the tick leaves the clock and the load untouched. Showing or restoring the
// window fills them in at once, before any tick.
TEST_F(MainWindowTest, AWindowThatCannotBeSeenLeavesItsClockAndLoadAloneUntilShown) {
    start();
    const auto blank = [] {
        Form1->DateTimeLbl->clear();
        Form1->CPULabel->clear();
    };
    const auto shown = [] {
        return !Form1->DateTimeLbl->text().isEmpty() && !Form1->CPULabel->text().isEmpty();
    };
    // Hidden (in the tray, say): the refresh leaves them alone...
    blank();
    Form1->JvTimer1Timer();
    EXPECT_FALSE(shown());
    // ...and they are current as soon as the window shows, before a tick.
    Form1->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(Form1));
    EXPECT_TRUE(shown());
    blank();
    Form1->JvTimer1Timer();
    EXPECT_TRUE(shown());
    // Minimised, the same.
    Form1->showMinimized();
    blank();
    Form1->JvTimer1Timer();
    EXPECT_FALSE(shown());
    Form1->showNormal();
    EXPECT_TRUE(shown());
}

// Runs the once-a-second refresh until `done` holds (10 s at most).
bool refreshUntil(const std::function<bool()> &done) {
    // qWaitFor keeps calling this with events processed in between, so the tick and the check run
    // repeatedly until the condition holds or 10 s have passed.
    return QTest::qWaitFor(
        [&] {
            Form1->JvTimer1Timer();
            return done();
        },
        10000);
}

// Once a station has shown bitrate, elapsed time and title, Play of a refused address must blank
// all three at once. A tick after the failure must not bring back "0 kbps" or a zero time.
TEST_F(MainWindowTest, AFailedPlayTakesThePreviousStationsFiguresAwayAtOnce) {
    testsupport::RadioServer radio;
    testsupport::RadioStream stream;
    stream.metaint_bytes = 4096;
    stream.titles = {"Artist - Title"};
    const QString live = QString::fromStdString(radio.AddStream("/live", stream));
    start();
    typeAddress(live);
    QTest::mouseClick(Form1->JvBitBtn1, Qt::LeftButton);
    ASSERT_TRUE(testsupport::OpeningsEnded(*Form1->Opener()));
    ASSERT_NE(CurrentChannel, 0u);
    ASSERT_TRUE(refreshUntil([] {
        return Form1->JvLabel2->text().endsWith(QStringLiteral(" kbps")) &&
               Form1->SecLbl->text() != QStringLiteral("00:00:00") &&
               !Form1->JvLabel6->text().isEmpty();
    }));

    // The refresh does not run meanwhile: the labels follow Play itself.
    const QSignalBlocker noRefresh(Form1->JvTimer1);
    Form1->JvEdit1->selectAll();
    typeAddress(QStringLiteral("http://127.0.0.1:1/none"));
    QTest::mouseClick(Form1->JvBitBtn1, Qt::LeftButton);
    for (const QLabel *figure : {Form1->JvLabel2, Form1->SecLbl, Form1->JvLabel6})
        EXPECT_EQ(figure->text(), QString()) << figure->objectName().toStdString();
    ASSERT_TRUE(testsupport::OpeningsEnded(*Form1->Opener()));
    EXPECT_EQ(Form1->JvLabel1->text(), QStringLiteral("Connection refused"));
    // Nothing has played since: still no figures, not "0 kbps".
    Form1->JvTimer1Timer();
    EXPECT_EQ(Form1->JvLabel2->text(), QString());
    EXPECT_EQ(Form1->SecLbl->text(), QString());
}

TEST_F(MainWindowTest, TheHeaderSaysWhenTheNextTryComesAndGoesBackWithTheSound) {
    testsupport::RadioServer radio;
    testsupport::RadioStream stream;
    stream.station_clock = true;
    const QString live = QString::fromStdString(radio.AddStream("/live", stream));
    start();
    // Only the channel's state moves the header, not the refresh.
    const QSignalBlocker noRefresh(Form1->JvTimer1);
    typeAddress(live);
    QTest::mouseClick(Form1->JvBitBtn1, Qt::LeftButton);
    ASSERT_TRUE(testsupport::OpeningsEnded(*Form1->Opener()));
    ASSERT_NE(CurrentChannel, 0u);
    EXPECT_EQ(Form1->JvLabel1->text(), QStringLiteral("HTTP/1.0 200 OK"));

    // Taking the station down and dropping its connections makes the player retry. The tooltip
    // then shows a countdown with the server's 503 reason, the channel stalls, and the header
    // returns once the station is back, all without the refresh timer.
    radio.SetDown("/live", true);
    radio.DropConnections("/live");
    const QRegularExpression waiting(
        QStringLiteral(R"(^Reconnecting in \d+ s\.\.\. HTTP/1\.[01] 503 )"));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return waiting.match(Form1->JvLabel1->toolTip()).hasMatch(); }, 15000))
        << Form1->JvLabel1->toolTip().toStdString();
    EXPECT_EQ(BASS_ChannelIsActive(CurrentChannel), BASS_ACTIVE_STALLED);
    EXPECT_LT(Form1->JvLabel1->geometry().right(), Form1->PaintBox1->x());

    radio.SetDown("/live", false);
    EXPECT_TRUE(QTest::qWaitFor(
        [] { return Form1->JvLabel1->text() == QStringLiteral("HTTP/1.0 200 OK"); }, 15000))
        << Form1->JvLabel1->toolTip().toStdString();
}

TEST_F(MainWindowTest, ALongTitleShowsBothEndsAndWholeInItsTooltip) {
    const std::string title = "Rig Shout - It's a 'quoted' title; with a long tail that ends here";
    testsupport::RadioServer radio;
    testsupport::RadioStream stream;
    stream.metaint_bytes = 4096;
    // The title carries a raw escape sequence. The tooltip shows it as the literal text \x1b, and
    // the label shortens the middle with an ellipsis, keeping both ends visible and staying 8 px
    // inside the window.
    stream.titles = {title + "\x1b[2J"};
    const QString live = QString::fromStdString(radio.AddStream("/live", stream));
    start();
    typeAddress(live);
    QTest::mouseClick(Form1->JvBitBtn1, Qt::LeftButton);
    ASSERT_TRUE(testsupport::OpeningsEnded(*Form1->Opener()));
    ASSERT_TRUE(refreshUntil([] { return !Form1->JvLabel6->toolTip().isEmpty(); }));
    const QString whole = QStringLiteral("StreamTitle='") + QString::fromStdString(title) +
                          QStringLiteral("\\x1b[2J';StreamUrl='';");
    EXPECT_EQ(Form1->JvLabel6->toolTip(), whole);
    const QString shown = Form1->JvLabel6->text();
    EXPECT_TRUE(shown.startsWith(QStringLiteral("StreamTitle='Rig"))) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith(QStringLiteral("StreamUrl='';"))) << shown.toStdString();
    EXPECT_TRUE(shown.contains(u'\x2026')) << shown.toStdString();
    EXPECT_LE(Form1->JvLabel6->geometry().right(), Form1->width() - 8);
}

TEST_F(MainWindowTest, ARefusedAddressIsShownEscapedAndFitted) {
    start();
    const QString argument =
        QStringLiteral("http://radio.example/\x1b[31mred\nsecond line/") + QString(60, u'x');
    // An address that is refused as a station, carrying an escape and a newline, is shown escaped
    // in the tooltip. The label shows neither raw character, stays one line high and ends left of
    // the spectrum.
    Form1->OpenStation(desktop::ReadOpenRequest(argument, QDir::tempPath()));
    const QString shown = Form1->JvLabel1->text();
    EXPECT_FALSE(shown.contains(u'\x1b'));
    EXPECT_FALSE(shown.contains(u'\n'));
    EXPECT_TRUE(shown.startsWith(QStringLiteral("Not a station address: "))) << shown.toStdString();
    EXPECT_TRUE(Form1->JvLabel1->toolTip().startsWith(
        QStringLiteral("Not a station address: http://radio.example/\\x1b[31mred\\nsecond line/")))
        << Form1->JvLabel1->toolTip().toStdString();
    EXPECT_LT(Form1->JvLabel1->geometry().right(), Form1->PaintBox1->x());
    EXPECT_EQ(Form1->JvLabel1->height(), Form1->JvLabel2->height()); // one line
}

} // namespace

// Play after Pause resumes the same channel from its buffer without a new request, and BehindLbl
// shows how far it lags behind live. End jumps back to live and Left steps back into the buffer. A
// different address typed in is opened on a new channel.
TEST_F(MainWindowTest, PlayAfterPauseGoesOnFromTheBufferAndTheKeysMoveInIt) {
    testsupport::RadioServer radio;
    testsupport::RadioStream stream;
    stream.station_clock = true;
    const QString live = QString::fromStdString(radio.AddStream("/live", stream));
    const QString other = QString::fromStdString(radio.AddStream("/other", stream));
    start();
    typeAddress(live);
    QTest::mouseClick(Form1->JvBitBtn1, Qt::LeftButton);
    ASSERT_TRUE(testsupport::OpeningsEnded(*Form1->Opener()));
    const uint32_t channel = CurrentChannel;
    ASSERT_NE(channel, 0u);
    QTest::qWait(1500);

    QTest::mouseClick(Form1->JvBitBtn3, Qt::LeftButton);
    EXPECT_EQ(BASS_ChannelIsActive(channel), BASS_ACTIVE_PAUSED);
    QTest::qWait(3500);
    // The same channel plays on, behind live by the pause; no new connection.
    QTest::mouseClick(Form1->JvBitBtn1, Qt::LeftButton);
    EXPECT_EQ(CurrentChannel, channel);
    EXPECT_EQ(BASS_ChannelIsActive(channel), BASS_ACTIVE_PLAYING);
    EXPECT_EQ(radio.RequestTimes("/live").size(), 1u);
    // The lag roughly matches the 3.5 s pause, with some slack on either side.
    const QRegularExpression behind(QStringLiteral(R"(^-00:00:0[2-5]$)"));
    EXPECT_TRUE(behind.match(Form1->BehindLbl->text()).hasMatch())
        << Form1->BehindLbl->text().toStdString();
    // Right-aligned 8 px inside the window, just above the elapsed-time label.
    EXPECT_EQ(Form1->BehindLbl->geometry().right() + 1, Form1->width() - 8);
    EXPECT_LT(Form1->BehindLbl->geometry().bottom(), Form1->SecLbl->y());

    // Pause pressed twice resumes too.
    QTest::mouseClick(Form1->JvBitBtn3, Qt::LeftButton);
    EXPECT_EQ(BASS_ChannelIsActive(channel), BASS_ACTIVE_PAUSED);
    QTest::mouseClick(Form1->JvBitBtn3, Qt::LeftButton);
    EXPECT_EQ(BASS_ChannelIsActive(channel), BASS_ACTIVE_PLAYING);

    // End goes back to live; Left goes back again (to the buffer's start,
    // less than ten seconds ago). Keys reach the window from the buttons.
    Form1->show();
    // The window has to be active for the key presses to reach it; they go to the focused Play
    // button and on to the window.
    QApplication::setActiveWindow(Form1);
    ASSERT_TRUE(QTest::qWaitForWindowActive(Form1));
    Form1->JvBitBtn1->setFocus();
    QTest::keyClick(Form1->JvBitBtn1, Qt::Key_End);
    EXPECT_EQ(Form1->BehindLbl->text(), QString());
    QTest::keyClick(Form1->JvBitBtn1, Qt::Key_Left);
    EXPECT_TRUE(QRegularExpression(QStringLiteral(R"(^-00:00:0[2-9]$)"))
                    .match(Form1->BehindLbl->text())
                    .hasMatch())
        << Form1->BehindLbl->text().toStdString();
    // Moving around within the buffer never made a new request.
    EXPECT_EQ(radio.RequestTimes("/live").size(), 1u);

    // Another address: Play opens it.
    QTest::mouseClick(Form1->JvBitBtn3, Qt::LeftButton);
    Form1->JvEdit1->clear();
    typeAddress(other);
    QTest::mouseClick(Form1->JvBitBtn1, Qt::LeftButton);
    ASSERT_TRUE(testsupport::OpeningsEnded(*Form1->Opener()));
    EXPECT_NE(CurrentChannel, channel);
    EXPECT_EQ(radio.RequestTimes("/other").size(), 1u);
}
