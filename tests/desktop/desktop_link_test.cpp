// The desktop link on its own: a plain window and tray icon, the test's
// private bus (or none), and the player's actions recorded.

#include <cmath>
#include <memory>
#include <ostream>

#include <QCoreApplication>
#include <QDBusObjectPath>
#include <QWidget>
#include <gtest/gtest.h>

#include "desktop/desktop_link.h"
#include "platform/tray_icon.h"
#include "tests/desktop/bus_fixtures.h"
#include "tests/support/qt_printers.h"

namespace {

using desktop::PlaybackStatus;
using testsupport::NotificationServer;

// The bus name the link's MPRIS object takes on the private bus; a second registration while this
// one is held gets ".instance" and the process id added to it.
const QString kService = QStringLiteral("org.mpris.MediaPlayer2.velotune");
// The interface every player property and transport method is read or called on.
const QString kPlayer = QStringLiteral("org.mpris.MediaPlayer2.Player");
// The root interface: identity, desktop entry, Raise and Quit.
const QString kRoot = QStringLiteral("org.mpris.MediaPlayer2");

// Builds station metadata in the form the link parses, so meta("Artist - First") gives
// "StreamTitle='Artist - First';StreamUrl='';" and the link should see the title "Artist - First".
QString meta(const char *title) {
    return QStringLiteral("StreamTitle='%1';StreamUrl='';").arg(QString::fromUtf8(title));
}

// Which seek callbacks link() fills in: All gives canSeek, seekBy and seekTo; OnlyCanSeek gives
// canSeek alone; None leaves all three unset.
enum class SeekActions { All, OnlyCanSeek, None };

// Each test gets a shown window, a tray icon and a client connection; link() then builds the
// DesktopLink under test, whose player callbacks write into log, volumes and position, so a test
// checks what the link asked the player to do.
class DesktopLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Every test talks to the private bus, so an empty address stops the test here rather than
        // at its first call.
        ASSERT_FALSE(testsupport::PrivateBusAddress().isEmpty()) << "dbus-daemon did not start";
        // The window is shown so that tests can hide or minimise it; its state decides whether a
        // new title is announced.
        window.resize(100, 100);
        window.show();
    }

    // A link whose player side is a connection of its own to the private
    // bus, or `bus` when given.
    void link(std::optional<QDBusConnection> bus = std::nullopt) {
        // Each action appends its name and a space to log, so two calls read back in order, such
        // as "raise quit ".
        desktop::PlayerActions actions;
        actions.play = [this] {
            log += QStringLiteral("play ");
        };
        actions.pause = [this] {
            log += QStringLiteral("pause ");
        };
        actions.stop = [this] {
            log += QStringLiteral("stop ");
        };
        actions.raise = [this] {
            log += QStringLiteral("raise ");
        };
        actions.quit = [this] {
            log += QStringLiteral("quit ");
        };
        // Records the volume the link passes on, after its own clamping, so a written 1.7 is
        // recorded as 1.0.
        actions.setVolume = [this](double volume) {
            volumes.push_back(volume);
        };
        // Reads the fixture's position at each call, so a later change to position is what the
        // next Position read or Seeked reports.
        actions.position_us = [this] {
            return position;
        };
        // Without canSeek the link has no way to ask whether the player has a buffer.
        if (seekActions != SeekActions::None) {
            actions.canSeek = [this] {
                return seekable;
            };
        }
        // seekBy adds the offset and seekTo sets the position, but only when moves is true; the
        // returned moves tells the link whether the player actually moved. From 2500000, seekBy
        // -2000000 leaves 500000.
        if (seekActions == SeekActions::All) {
            actions.seekBy = [this](qint64 offset_us) {
                log += QStringLiteral("seekBy %1 ").arg(offset_us);
                if (moves)
                    position += offset_us;
                return moves;
            };
            actions.seekTo = [this](qint64 position_us) {
                log += QStringLiteral("seekTo %1 ").arg(position_us);
                if (moves)
                    position = position_us;
                return moves;
            };
        }
        // Unless a bus is given, the player side is the connection named "player"; the notice
        // tests look that connection up by name so that their ping shares its sender.
        the = std::make_unique<desktop::DesktopLink>(
            &window, &tray, bus ? *bus : testsupport::ClientConnection(QStringLiteral("player")),
            actions);
    }

    // Destroys the link before the fixture destructor runs, while the window, tray and client
    // connection it uses still exist.
    void TearDown() override { the.reset(); }

    QWidget window;
    // No parent and an empty icon; LastBalloon gives the last message shown through the tray, or
    // nullptr when there has been none.
    platform::TrayIcon tray{nullptr, QIcon()};
    std::unique_ptr<desktop::DesktopLink> the;
    // The player actions called, each followed by a space.
    QString log;
    std::vector<double> volumes;
    // The player's position in microseconds, and its seeking: which seek
    // actions it gives, whether it has a buffer, whether it moves when asked.
    qint64 position = 2500000;
    SeekActions seekActions = SeekActions::All;
    // False, so CanSeek starts out false.
    bool seekable = false;
    // What seekBy and seekTo answer.
    bool moves = true;
    // A connection separate from the player's, so every call and property access goes through the
    // daemon and is answered on the player's event loop.
    QDBusConnection client = testsupport::ClientConnection(QStringLiteral("client"));
};

// The handler replaced by captureMessage, kept so it can be put back.
QtMessageHandler previousHandler = nullptr;
// Points at a test's local list, and is only valid between installing captureMessage and restoring
// the previous handler.
QStringList *capturedMessages = nullptr;

// Keeps only the text, dropping type and context.
void captureMessage(QtMsgType, const QMessageLogContext &, const QString &message) {
    capturedMessages->append(message);
}

// A link on a bus it cannot reach exports no player and logs nothing, and a title due while the
// window is hidden goes to the tray balloon.
TEST_F(DesktopLinkTest, WithoutABusExportsNothingSaysNothingAndNotifiesThroughTheTray) {
    QStringList messages;
    capturedMessages = &messages;
    // Installed before link(), so that anything the link logs while connecting is captured too.
    previousHandler = qInstallMessageHandler(captureMessage);
    // A unix path that does not exist gives a connection that never connects; the name lets it be
    // dropped at the end.
    link(QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/velotune-test-bus"),
                                       QStringLiteral("nobus")));
    EXPECT_EQ(the->MediaPlayer(), nullptr);
    the->StreamOpened(QStringLiteral("http://127.0.0.1:1/live"), true);
    the->VolumeChanged(0.5);
    the->Paused();
    the->Stopped();
    the->SeekableSeen(true);
    the->PositionJumped();
    // Hiding the window makes the next title due as a notice; with no bus, only the tray can show
    // it.
    window.hide();
    the->MetadataSeen(meta("Quiet Artist - Quiet Song"));
    // Restored before the checks, so nothing logged afterwards writes into the local list.
    qInstallMessageHandler(previousHandler);
    QDBusConnection::disconnectFromBus(QStringLiteral("nobus"));

    EXPECT_TRUE(messages.isEmpty()) << messages.join(u'\n').toStdString();
    ASSERT_NE(tray.LastBalloon(), nullptr);
    // The balloon carries the player's name as title and the parsed title as text.
    EXPECT_EQ(tray.LastBalloon()->title, QStringLiteral("Velotune Player"));
    EXPECT_EQ(tray.LastBalloon()->text, QStringLiteral("Quiet Artist - Quiet Song"));
}

// name labels the case, windowState puts the window into the case's state, notices is what
// SetTitleNotices is given, and notified is whether exactly one Notify is expected.
struct NoticeCase {
    const char *name;
    void (*windowState)(QWidget &);
    bool notices;
    bool notified;
};

// Lets gtest print a case by its name rather than as raw bytes.
void PrintTo(const NoticeCase &c, std::ostream *out) {
    *out << c.name;
}

class TitleNoticeTest : public DesktopLinkTest, public ::testing::WithParamInterface<NoticeCase> {};

TEST_P(TitleNoticeTest, NotifiesANewTitleOnlyWhileTheWindowIsAwayAndNoticesAreOn) {
    const NoticeCase &c = GetParam();
    NotificationServer server(testsupport::ClientConnection(QStringLiteral("notifications")));
    ASSERT_TRUE(server.Registered());
    link();
    the->SetTitleNotices(c.notices);
    // The window state is set after the notice setting and before the title arrives, which is when
    // the link decides.
    c.windowState(window);
    the->MetadataSeen(meta("Artist - First"));
    // The bus and the server keep one sender's calls in order: once this
    // call is answered, a notice sent before it has been taken.
    const QDBusMessage ping = testsupport::Call(
        QDBusConnection(QStringLiteral("player")), QStringLiteral("org.freedesktop.Notifications"),
        QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("GetCapabilities"));
    // The ping goes out on the same "player" connection the link sends its Notify on, which is
    // what makes the count below settled rather than raced.
    ASSERT_EQ(ping.type(), QDBusMessage::ReplyMessage) << ping.errorMessage().toStdString();
    // A plain count, not a wait: after the ping any Notify has already arrived.
    EXPECT_EQ(server.Notices().size(), c.notified ? 1u : 0u);
    // With a server registered, the tray is never used.
    EXPECT_EQ(tray.LastBalloon(), nullptr);
}

// Only Hidden and Minimised with notices on expect a Notify; a shown window or notices off expect
// none. The last argument names each test after its case.
INSTANTIATE_TEST_SUITE_P(
    States, TitleNoticeTest,
    ::testing::Values(NoticeCase{"Shown", [](QWidget &w) { w.showNormal(); }, true, false},
                      NoticeCase{"Hidden", [](QWidget &w) { w.hide(); }, true, true},
                      NoticeCase{"Minimised", [](QWidget &w) { w.showMinimized(); }, true, true},
                      NoticeCase{"HiddenNoticesOff", [](QWidget &w) { w.hide(); }, false, false},
                      NoticeCase{"MinimisedNoticesOff", [](QWidget &w) { w.showMinimized(); },
                                 false, false}),
    [](const ::testing::TestParamInfo<NoticeCase> &param) { return param.param.name; });

// Repeats of the current title are not announced, each new notice replaces the previous one by its
// id, and a new stream makes even a repeated title news.
TEST_F(DesktopLinkTest, EachNewTitleReplacesTheLastNoticeAndRepeatsAreNotNotified) {
    NotificationServer server(testsupport::ClientConnection(QStringLiteral("notifications")));
    ASSERT_TRUE(server.Registered());
    link();
    window.hide();
    the->MetadataSeen(meta("Artist - First"));
    // Waiting for the first notice before sending repeats makes the later counts depend only on
    // what the repeats do.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return server.Notices().size() == 1; }));
    // The same title again is a repeat.
    the->MetadataSeen(meta("Artist - First"));
    // Only the title counts, so a different StreamUrl with the same title is still a repeat.
    the->MetadataSeen(QStringLiteral("StreamTitle='Artist - First';StreamUrl='http://x/';"));
    // A new title, so this gives the second notice.
    the->MetadataSeen(meta("<b>Tom &amp; Jerry</b>"));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return server.Notices().size() == 2; }));
    // A new stream's first title is news even when it repeats the last one.
    the->StreamOpened(QStringLiteral("http://127.0.0.1:1/other"), true);
    the->MetadataSeen(meta("<b>Tom &amp; Jerry</b>"));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return server.Notices().size() == 3; }));

    // The first notice names the player and its icon, has the title as summary and an empty body,
    // replaces nothing, and carries the desktop entry as a hint.
    const auto &first = server.Notices()[0];
    EXPECT_EQ(first.app_name, QStringLiteral("Velotune Player"));
    EXPECT_EQ(first.app_icon, QStringLiteral("velotune"));
    EXPECT_EQ(first.summary, QStringLiteral("Artist - First"));
    EXPECT_EQ(first.body, QString());
    EXPECT_EQ(first.replaces_id, 0u);
    EXPECT_EQ(first.hints.value(QStringLiteral("desktop-entry")).toString(),
              QStringLiteral("velotune"));
    // The station's text goes, as it is, where no server reads markup.
    EXPECT_EQ(server.Notices()[1].summary, QStringLiteral("<b>Tom &amp; Jerry</b>"));
    // Each later notice replaces the id the previous Notify was answered with, here 41 and then
    // 42.
    EXPECT_EQ(server.Notices()[1].replaces_id, 41u);
    EXPECT_EQ(server.Notices()[2].replaces_id, 42u);
    EXPECT_EQ(tray.LastBalloon(), nullptr);
}

// With no notification server on the bus the Notify call fails, and the link falls back to the
// tray; the wait covers that failure arriving later on the event loop.
TEST_F(DesktopLinkTest, WithoutANotificationServerTheTrayShowsTheTitle) {
    link();
    window.showMinimized();
    the->MetadataSeen(meta("Artist - Through The Tray"));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return tray.LastBalloon() != nullptr; }));
    EXPECT_EQ(tray.LastBalloon()->text, QStringLiteral("Artist - Through The Tray"));
    // A title shows as an Information balloon.
    EXPECT_EQ(tray.LastBalloon()->icon, QSystemTrayIcon::Information);
}

// Announce takes a notice of summary, body, icon and timeout, a button label, a callback for a
// click and one for when no server took the notice.
TEST_F(DesktopLinkTest, AnAnnouncementsClickRunsItsActionAndNothingElseDoes) {
    NotificationServer server(testsupport::ClientConnection(QStringLiteral("notifications")));
    ASSERT_TRUE(server.Registered());
    link();
    int invoked = 0;
    int undelivered = 0;
    the->Announce(
        {QStringLiteral("News"), QStringLiteral("Details"), QSystemTrayIcon::Warning, 11000},
        QStringLiteral("Show"), [&] { ++invoked; }, [&] { ++undelivered; });
    ASSERT_TRUE(testsupport::WaitUntil([&] { return server.Notices().size() == 1; }));
    const NotificationServer::Notice &notice = server.Notices()[0];
    EXPECT_EQ(notice.summary, QStringLiteral("News"));
    EXPECT_EQ(notice.body, QStringLiteral("Details"));
    // The label is sent under the "default" action key, the one a click on the notice itself
    // invokes.
    EXPECT_EQ(notice.actions, (QStringList{QStringLiteral("default"), QStringLiteral("Show")}));
    // The timeout is passed through to the server unchanged.
    EXPECT_EQ(notice.expire_timeout, 11000);
    EXPECT_EQ(notice.replaces_id, 0u);

    // Another button of it, and a click on a notice of someone else's, do
    // nothing; the click on it does.
    server.InvokeAction(notice.id, QStringLiteral("other"));
    server.InvokeAction(notice.id + 100, QStringLiteral("default"));
    server.InvokeAction(notice.id, QStringLiteral("default"));
    // Waits for the real click, which the first two signals precede.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return invoked > 0; }));
    // The bus keeps one sender's messages in order: once this call is
    // answered, every signal the server sent before it has been handled.
    const QDBusMessage ping = testsupport::Call(
        QDBusConnection(QStringLiteral("player")), QStringLiteral("org.freedesktop.Notifications"),
        QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("GetCapabilities"));
    ASSERT_EQ(ping.type(), QDBusMessage::ReplyMessage) << ping.errorMessage().toStdString();
    // Exactly once: neither the other key nor the foreign id ran the callback.
    EXPECT_EQ(invoked, 1);
    // The server took the notice, so it was delivered.
    EXPECT_EQ(undelivered, 0);
    EXPECT_EQ(tray.LastBalloon(), nullptr);
}

// With no server the Notify fails, so only the undelivered callback runs.
TEST_F(DesktopLinkTest, AnAnnouncementNoServerTakesIsUndelivered) {
    link();
    int invoked = 0;
    int undelivered = 0;
    the->Announce(
        {QStringLiteral("News"), QString(), QSystemTrayIcon::Warning, 11000},
        QStringLiteral("Show"), [&] { ++invoked; }, [&] { ++undelivered; });
    ASSERT_TRUE(testsupport::WaitUntil([&] { return undelivered > 0; }));
    EXPECT_EQ(invoked, 0);
}

// The identity, capabilities and starting state the player exports, and that Raise and Quit reach
// the player's actions.
TEST_F(DesktopLinkTest, ExportsWhoThePlayerIsAndWhatItCannotDo) {
    link();
    ASSERT_NE(the->MediaPlayer(), nullptr);
    EXPECT_EQ(the->MediaPlayer()->ServiceName(), kService);
    // Each read goes through the client connection, as a desktop would make it.
    const auto get = [&](const QString &interface, const char *property) {
        return testsupport::GetProperty(client, kService, interface, QString::fromLatin1(property));
    };
    EXPECT_EQ(get(kRoot, "Identity").toString(), QStringLiteral("Velotune Player"));
    EXPECT_EQ(get(kRoot, "DesktopEntry").toString(), QStringLiteral("velotune"));
    EXPECT_TRUE(get(kRoot, "CanQuit").toBool());
    EXPECT_TRUE(get(kRoot, "CanRaise").toBool());
    EXPECT_FALSE(get(kRoot, "HasTrackList").toBool());
    EXPECT_EQ(get(kPlayer, "PlaybackStatus").toString(), QStringLiteral("Stopped"));
    EXPECT_TRUE(get(kPlayer, "Metadata").toMap().isEmpty());
    // Read from position_us, that is the fixture's 2500000.
    EXPECT_EQ(get(kPlayer, "Position").toLongLong(), 2500000);
    EXPECT_EQ(get(kPlayer, "Rate").toDouble(), 1.0);
    // Streaming the property name into the expectation names it when it fails.
    for (const char *yes : {"CanPlay", "CanControl"})
        EXPECT_TRUE(get(kPlayer, yes).toBool()) << yes;
    // Only a playing stream pauses.
    for (const char *no : {"CanPause", "CanGoNext", "CanGoPrevious", "CanSeek"})
        EXPECT_FALSE(get(kPlayer, no).toBool()) << no;

    // The replies are not checked; the log shows both actions ran, in call order.
    for (const char *method : {"Raise", "Quit"})
        testsupport::Call(client, kService, QStringLiteral("/org/mpris/MediaPlayer2"), kRoot,
                          QString::fromLatin1(method));
    EXPECT_EQ(log, QStringLiteral("raise quit "));
}

// While the first link holds the service name, a registration on another connection takes the name
// followed by ".instance" and the process id.
TEST_F(DesktopLinkTest, ASecondPlayerTakesAnInstanceName) {
    link();
    // Empty actions are enough, since only the name it takes is checked.
    desktop::PlayerActions none;
    auto second =
        desktop::Mpris::Register(testsupport::ClientConnection(QStringLiteral("second")), none);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->ServiceName(),
              kService + QStringLiteral(".instance%1").arg(QCoreApplication::applicationPid()));
}

// status is the state set up before the call, method the transport method called, and action the
// player action expected.
struct TransportCase {
    const char *name;
    PlaybackStatus status;
    const char *method;
    const char *action; // the player action called, "" for none
};

void PrintTo(const TransportCase &c, std::ostream *out) {
    *out << c.name;
}

class TransportTest : public DesktopLinkTest,
                      public ::testing::WithParamInterface<TransportCase> {};

// Opening a stream with true makes the status Playing and Paused() then makes it Paused; Stopped
// is where a new link starts.
TEST_P(TransportTest, CallsThePlayersOwnActionWhenTheStatusCallsForIt) {
    const TransportCase &c = GetParam();
    link();
    if (c.status != PlaybackStatus::Stopped)
        the->StreamOpened(QStringLiteral("http://127.0.0.1:1/live"), true);
    if (c.status == PlaybackStatus::Paused)
        the->Paused();
    const QDBusMessage reply =
        testsupport::Call(client, kService, QStringLiteral("/org/mpris/MediaPlayer2"), kPlayer,
                          QString::fromLatin1(c.method));
    EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    // Expects the action's name and a space, or an empty log when the case expects no action.
    EXPECT_EQ(log, *c.action ? QString::fromLatin1(c.action) + u' ' : QString());
}

// Play acts unless Playing, Pause only when Playing, PlayPause pauses when Playing and plays
// otherwise, Stop acts unless Stopped, and Next and Previous never act; every call still gets a
// normal reply.
INSTANTIATE_TEST_SUITE_P(
    Calls, TransportTest,
    ::testing::Values(
        TransportCase{"PlayWhenStopped", PlaybackStatus::Stopped, "Play", "play"},
        TransportCase{"PlayWhenPaused", PlaybackStatus::Paused, "Play", "play"},
        TransportCase{"PlayWhenPlaying", PlaybackStatus::Playing, "Play", ""},
        TransportCase{"PauseWhenPlaying", PlaybackStatus::Playing, "Pause", "pause"},
        TransportCase{"PauseWhenPaused", PlaybackStatus::Paused, "Pause", ""},
        TransportCase{"PauseWhenStopped", PlaybackStatus::Stopped, "Pause", ""},
        TransportCase{"PlayPauseWhenPlaying", PlaybackStatus::Playing, "PlayPause", "pause"},
        TransportCase{"PlayPauseWhenPaused", PlaybackStatus::Paused, "PlayPause", "play"},
        TransportCase{"PlayPauseWhenStopped", PlaybackStatus::Stopped, "PlayPause", "play"},
        TransportCase{"StopWhenPlaying", PlaybackStatus::Playing, "Stop", "stop"},
        TransportCase{"StopWhenPaused", PlaybackStatus::Paused, "Stop", "stop"},
        TransportCase{"StopWhenStopped", PlaybackStatus::Stopped, "Stop", ""},
        TransportCase{"Next", PlaybackStatus::Playing, "Next", ""},
        TransportCase{"Previous", PlaybackStatus::Playing, "Previous", ""}),
    [](const ::testing::TestParamInfo<TransportCase> &param) { return param.param.name; });

// Volume writes are clamped to 0 to 1, NaN and text are refused, and a read-only property cannot
// be written.
TEST_F(DesktopLinkTest, VolumeWritesAreClampedAndOnlyNumbersAreTaken) {
    link();
    // 0.25 passes, 1.7 becomes 1.0 and -0.5 becomes 0.0, while NaN never reaches setVolume,
    // leaving three recorded volumes.
    for (double volume : {0.25, 1.7, -0.5, std::nan("")})
        testsupport::SetProperty(client, kService, kPlayer, QStringLiteral("Volume"), volume);
    // A string is refused with an error, and setVolume is not called.
    const QDBusMessage text = testsupport::SetProperty(
        client, kService, kPlayer, QStringLiteral("Volume"), QStringLiteral("x"));
    EXPECT_EQ(text.type(), QDBusMessage::ErrorMessage);
    EXPECT_EQ(volumes, (std::vector<double>{0.25, 1.0, 0.0}));
    // PlaybackStatus can only be read; writing it errors and calls no action.
    const QDBusMessage readOnly = testsupport::SetProperty(
        client, kService, kPlayer, QStringLiteral("PlaybackStatus"), QStringLiteral("Playing"));
    EXPECT_EQ(readOnly.type(), QDBusMessage::ErrorMessage);
    EXPECT_TRUE(log.isEmpty());
}

// Each change is announced once, with its new value.
TEST_F(DesktopLinkTest, AnnouncesEachChangeOnceWithTheNewValue) {
    link();
    testsupport::PropertiesRecorder recorder(client);
    // The events give three Metadata changes (the stream's url, its title, the next stream's url)
    // and three statuses (Playing, Paused, Stopped); a stream opened with false leaves the status
    // at Stopped, and the repeated title and volume add nothing.
    the->StreamOpened(QStringLiteral("http://127.0.0.1:1/live"), true);
    the->MetadataSeen(meta("Artist - First"));
    the->MetadataSeen(meta("Artist - First"));
    the->VolumeChanged(0.4);
    the->VolumeChanged(0.4);
    the->Paused();
    the->Stopped();
    the->StreamOpened(QStringLiteral("http://127.0.0.1:1/dead"), false);
    // Waiting on both counts, since Metadata and PlaybackStatus may arrive in separate signals.
    ASSERT_TRUE(testsupport::WaitUntil([&] {
        return recorder.Values(QStringLiteral("Metadata")).size() == 3 &&
               recorder.Values(QStringLiteral("PlaybackStatus")).size() == 3;
    }));

    const auto statuses = recorder.Values(QStringLiteral("PlaybackStatus"));
    EXPECT_EQ(statuses[0].toString(), QStringLiteral("Playing"));
    EXPECT_EQ(statuses[1].toString(), QStringLiteral("Paused"));
    EXPECT_EQ(statuses[2].toString(), QStringLiteral("Stopped"));
    const auto announced = recorder.Values(QStringLiteral("Volume"));
    // Two calls with 0.4 announce it once.
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0].toDouble(), 0.4);

    const auto metadata = recorder.Values(QStringLiteral("Metadata"));
    const QVariantMap opened = metadata[0].toMap();
    EXPECT_EQ(opened.value(QStringLiteral("xesam:url")).toString(),
              QStringLiteral("http://127.0.0.1:1/live"));
    // Until a title is seen, the metadata carries the url but no title.
    EXPECT_FALSE(opened.contains(QStringLiteral("xesam:title")));
    const QVariantMap titled = metadata[1].toMap();
    EXPECT_EQ(titled.value(QStringLiteral("xesam:title")).toString(),
              QStringLiteral("Artist - First"));
    const QVariantMap next = metadata[2].toMap();
    EXPECT_EQ(next.value(QStringLiteral("xesam:url")).toString(),
              QStringLiteral("http://127.0.0.1:1/dead"));
    // The track id is a QDBusObjectPath inside the metadata map.
    const auto track = [](const QVariantMap &map) {
        return map.value(QStringLiteral("mpris:trackid")).value<QDBusObjectPath>().path();
    };
    EXPECT_FALSE(track(opened).isEmpty());
    // A title keeps the stream's track id; a new stream gets a new one.
    EXPECT_EQ(track(titled), track(opened));
    EXPECT_NE(track(next), track(opened));
}

// CanSeek is read from the player at each Get, while SeekableSeen announces a change only when the
// value differs from the last one announced.
TEST_F(DesktopLinkTest, CanSeekAsksThePlayerAndEachChangeTheRefreshSeesIsAnnouncedOnce) {
    link();
    testsupport::PropertiesRecorder recorder(client);
    const auto canSeek = [&] {
        return testsupport::GetProperty(client, kService, kPlayer, QStringLiteral("CanSeek"));
    };
    // With all seek actions given, CanSeek follows seekable, even before any SeekableSeen.
    EXPECT_EQ(canSeek(), QVariant(false));
    seekable = true;
    EXPECT_EQ(canSeek(), QVariant(true));
    // Of these four calls, only the first true and the first false should be announced.
    the->SeekableSeen(true);
    the->SeekableSeen(true);
    seekable = false;
    the->SeekableSeen(false);
    the->SeekableSeen(false);
    EXPECT_EQ(canSeek(), QVariant(false));
    // Last, so that a repeat announced before it is in the record too.
    the->SeekableSeen(true);
    // An exact comparison after a wait for three values shows that no repeat was announced between
    // them.
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] { return recorder.Values(QStringLiteral("CanSeek")).size() >= 3; }));
    EXPECT_EQ(recorder.Values(QStringLiteral("CanSeek")),
              (std::vector<QVariant>{true, false, true}));
}

// Which track id SetPosition sends: the current stream's, or the one before it.
enum class Track { Current, Previous };

// One Seek or SetPosition call, the player it meets, and what the link should do with it.
struct SeekCase {
    const char *name;
    SeekActions seekActions;
    bool seekable;
    const char *method; // Seek(offset) or SetPosition(track id, position)
    Track track;        // SetPosition's
    qint64 argument;    // microseconds
    bool moves;         // what the player's seek action answers
    const char *called; // the seek action called, "" for none
    qint64 seeked;      // the position Seeked announces, -1 for no Seeked
};

void PrintTo(const SeekCase &c, std::ostream *out) {
    *out << c.name;
}

class SeekTest : public DesktopLinkTest, public ::testing::WithParamInterface<SeekCase> {};

// A seek reaches the player only when it is allowed, and Seeked announces only a move that
// happened.
TEST_P(SeekTest, MovesOnlyWhenAllowedAndAnnouncesWhereItMoved) {
    const SeekCase &c = GetParam();
    // Set before link(), which decides from seekActions which callbacks exist; the callbacks read
    // seekable and moves when they run.
    seekActions = c.seekActions;
    seekable = c.seekable;
    moves = c.moves;
    link();
    const auto trackId = [&] {
        return the->MediaPlayer()
            ->Metadata()
            .value(QStringLiteral("mpris:trackid"))
            .value<QDBusObjectPath>();
    };
    // Two streams in turn, so that there is a stale track id to send.
    the->StreamOpened(QStringLiteral("http://127.0.0.1:1/before"), true);
    const QDBusObjectPath previous = trackId();
    the->StreamOpened(QStringLiteral("http://127.0.0.1:1/live"), true);
    const QDBusObjectPath current = trackId();
    ASSERT_NE(previous, current);
    // CanSeek needs both the seek actions and a buffer: with OnlyCanSeek it stays false even when
    // canSeek answers true.
    EXPECT_EQ(testsupport::GetProperty(client, kService, kPlayer, QStringLiteral("CanSeek")),
              QVariant(c.seekActions == SeekActions::All && c.seekable));

    // Made after both streams have opened, so it records only what the call and the jump below
    // send.
    testsupport::SeekedRecorder recorder(client);
    QVariantList arguments;
    // SetPosition takes the track id and then the position; Seek takes only the offset.
    if (QLatin1String(c.method) == QLatin1String("SetPosition"))
        arguments << QVariant::fromValue(c.track == Track::Current ? current : previous);
    // As a qlonglong, the value is sent as a 64-bit integer, the type both methods take.
    arguments << QVariant::fromValue(qlonglong{c.argument});
    const QDBusMessage reply =
        testsupport::Call(client, kService, QStringLiteral("/org/mpris/MediaPlayer2"), kPlayer,
                          QString::fromLatin1(c.method), arguments);
    EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    EXPECT_EQ(log, *c.called ? QString::fromLatin1(c.called) + u' ' : QString());

    // A jump of the player's own to a position no case seeks to, sent after
    // the reply: once its Seeked is here, so is any the call sent.
    position = 9000000;
    the->PositionJumped();
    std::vector<qlonglong> expected;
    if (c.seeked >= 0)
        expected.push_back(c.seeked);
    // The jump's Seeked always comes last, at 9000000.
    expected.push_back(position);
    ASSERT_TRUE(
        testsupport::WaitUntil([&] { return recorder.Positions().size() >= expected.size(); }));
    // An exact match, so an extra Seeked from the call fails the test.
    EXPECT_EQ(recorder.Positions(), expected);
}

// From 2500000, SeekBack announces 500000 and SeekForward 3500000; SetPosition announces the
// position it set, 0 included. A player that does not move, no buffer, only canSeek or no seek
// actions, a previous track's id, or a negative position give no Seeked, and in the last five
// cases nothing is called at all.
INSTANTIATE_TEST_SUITE_P(
    Calls, SeekTest,
    ::testing::Values(SeekCase{"SeekBack", SeekActions::All, true, "Seek", Track::Current, -2000000,
                               true, "seekBy -2000000", 500000},
                      SeekCase{"SeekForward", SeekActions::All, true, "Seek", Track::Current,
                               1000000, true, "seekBy 1000000", 3500000},
                      SeekCase{"SeekThatDoesNotMove", SeekActions::All, true, "Seek",
                               Track::Current, 60000000, false, "seekBy 60000000", -1},
                      SeekCase{"SeekWithoutABuffer", SeekActions::All, false, "Seek",
                               Track::Current, -2000000, true, "", -1},
                      SeekCase{"SeekWithOnlyCanSeek", SeekActions::OnlyCanSeek, true, "Seek",
                               Track::Current, -2000000, true, "", -1},
                      SeekCase{"SetPosition", SeekActions::All, true, "SetPosition", Track::Current,
                               1000000, true, "seekTo 1000000", 1000000},
                      SeekCase{"SetPositionToTheStart", SeekActions::All, true, "SetPosition",
                               Track::Current, 0, true, "seekTo 0", 0},
                      SeekCase{"SetPositionThatDoesNotMove", SeekActions::All, true, "SetPosition",
                               Track::Current, 1000000, false, "seekTo 1000000", -1},
                      SeekCase{"SetPositionOfThePreviousTrack", SeekActions::All, true,
                               "SetPosition", Track::Previous, 1000000, true, "", -1},
                      SeekCase{"SetPositionBeforeTheStart", SeekActions::All, true, "SetPosition",
                               Track::Current, -1, true, "", -1},
                      SeekCase{"SetPositionWithoutABuffer", SeekActions::All, false, "SetPosition",
                               Track::Current, 1000000, true, "", -1},
                      SeekCase{"SetPositionWithoutSeekActions", SeekActions::None, true,
                               "SetPosition", Track::Current, 1000000, true, "", -1}),
    [](const ::testing::TestParamInfo<SeekCase> &param) { return param.param.name; });

} // namespace
