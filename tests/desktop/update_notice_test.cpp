// The update check's notice from the desktop's side: the real window set on
// the test's private session bus, a loopback update server that offers a
// newer version, and a stand-in notification server that clicks the notice.

#include <gtest/gtest.h>

#include "tests/desktop/bus_fixtures.h"
#include "tests/support/loopback_server.h"
#include "tests/support/qt_printers.h"
#include "tests/support/window_set_fixture.h"
#include "updates/update.h"

namespace {

using testsupport::NotificationServer;

// Each test runs with the settings pointing the update check at its own loopback server, which
// answers every request with the version text from newerVersion.
class UpdateNoticeTest : public testsupport::WindowSetTest {
protected:
    // Order matters: the private bus must exist before the window set starts, and the settings are
    // written after the base SetUp but before any test calls start(), so the check reads the
    // loopback URL.
    void SetUp() override {
        // An empty address means no private bus daemon, and stopping here reports that as the
        // cause instead of a missing notice later.
        ASSERT_FALSE(testsupport::PrivateBusAddress().isEmpty()) << "dbus-daemon did not start";
        ASSERT_NO_FATAL_FAILURE(WindowSetTest::SetUp());
        // The Server key under [updates] gets the root URL of updates, so the check's requests
        // land on the loopback server.
        ASSERT_NO_FATAL_FAILURE(
            putSettings("[updates]\nServer=" + QByteArray::fromStdString(updates.Url("/")) + "\n"));
    }

    // Its body 2.0 has to count as newer than the running version, since both tests wait for an
    // announcement that follows from it.
    static testsupport::HttpResponse newerVersion() {
        testsupport::HttpResponse response;
        response.body = "2.0";
        return response;
    }

    // Member initialisers run before SetUp, so the server is listening and its URL is known when
    // the settings are written.
    testsupport::LoopbackServer updates{newerVersion()};
};

TEST_F(UpdateNoticeTest, TheNoticeCarriesTheDefaultActionAndItsClickShowsTheWindowModeless) {
    // The notification server registers on its own connection before start(), so the desktop side
    // finds it when it first announces.
    NotificationServer notifications(testsupport::ClientConnection(QStringLiteral("notices")));
    ASSERT_TRUE(notifications.Registered());
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NE(Form12, nullptr);
    // Waits for the check to finish with exactly one notice; 15000 ms leaves room for the HTTP
    // round trip.
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] { return !Form12->Checking() && notifications.Notices().size() == 1; }, 15000));

    const NotificationServer::Notice &notice = notifications.Notices()[0];
    EXPECT_EQ(notice.summary, QStringLiteral("There are updates."));
    EXPECT_EQ(notice.body, QStringLiteral("You can received one or more updates. Install them"));
    EXPECT_EQ(notice.app_icon, QStringLiteral("velotune"));
    EXPECT_EQ(notice.expire_timeout, 11000);
    // Notification actions come as identifier and label pairs, so two entries make one action, and
    // the first entry is its identifier.
    ASSERT_EQ(notice.actions.size(), 2);
    EXPECT_EQ(notice.actions[0], QStringLiteral("default"));
    // Announced once: the tray icon shows, without a balloon of its own.
    EXPECT_TRUE(Form12->CoolTrayIcon1->Visible());
    EXPECT_EQ(Form12->CoolTrayIcon1->LastBalloon(), nullptr);
    EXPECT_FALSE(Form12->isVisible());

    // Sends the action for this notice's id with the default key, as a click on the notice would.
    notifications.InvokeAction(notice.id, QStringLiteral("default"));
    ASSERT_TRUE(testsupport::WaitUntil([] { return Form12->isVisible(); }));
    EXPECT_FALSE(Form12->isModal());
    EXPECT_EQ(Form12->JvCheckListBox1->count(), 1);
}

// No notification server is created here, so the announcement must come as the tray icon's
// balloon, which the wait below watches for.
TEST_F(UpdateNoticeTest, WithoutANotificationServerTheWindowsBalloonAnnouncesIt) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NE(Form12, nullptr);
    ASSERT_TRUE(testsupport::WaitUntil(
        [] { return !Form12->Checking() && Form12->CoolTrayIcon1->LastBalloon() != nullptr; },
        15000));
    EXPECT_TRUE(Form12->CoolTrayIcon1->Visible());
    EXPECT_EQ(Form12->CoolTrayIcon1->LastBalloon()->title, QStringLiteral("There are updates."));
    EXPECT_EQ(Form12->CoolTrayIcon1->LastBalloon()->icon, QSystemTrayIcon::Warning);
}

} // namespace
