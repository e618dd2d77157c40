/*
 * Tests the update check that runs when the window set starts, against a loopback HTTP server that
 * each case's settings file names as the updates server. Each case writes that address into the
 * settings, creates the windows, waits until Form12 stops checking, then compares the requests the
 * server recorded with what Form12 shows in its list, label, install button and tray balloon. A
 * Browser object takes over http and https address handling, so the address the install button
 * opens is recorded and no browser starts. Cases that loop destroy the window set at the end of
 * each pass, because the next start creates the windows anew.
 */
#include <atomic>
#include <chrono>

#include <QDesktopServices>
#include <QTest>
#include <QUrl>
#include <gtest/gtest.h>

#include "app/main.h"
#include "app/window_set.h"
#include "program/version.h"
#include "tests/support/dialogs.h"
#include "tests/support/loopback_server.h"
#include "tests/support/qt_printers.h"
#include "tests/support/window_set_fixture.h"
#include "updates/update.h"

namespace {

using testsupport::HttpRequest;
using testsupport::HttpResponse;

// Records the addresses the program hands to the browser.
class Browser : public QObject {
    Q_OBJECT
public:
    // Registers the `open` slot, looked up by name, for both schemes; while this object lives,
    // QDesktopServices::openUrl calls it instead of starting a browser.
    Browser() {
        QDesktopServices::setUrlHandler(QStringLiteral("http"), this, "open");
        QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "open");
    }
    // Unregisters both schemes, so a later openUrl does not reach an object that no longer exists.
    ~Browser() override {
        QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    }
    // Every address handed over, in call order; a case loop clears it before each click because
    // one Browser serves every pass.
    QList<QUrl> opened;
public slots:
    // Reached through the handler by its name and signature, so it has to stay a slot with exactly
    // this parameter.
    void open(const QUrl &url) { opened.append(url); }
};

// A plain-text answer whose body is the version text; status and reason keep HttpResponse's
// defaults.
HttpResponse ok(const std::string &body) {
    HttpResponse response;
    response.headers = {{"Content-Type", "text/plain"}};
    response.body = body;
    return response;
}

class UpdateTest : public testsupport::WindowSetTest {
protected:
    // `extra` is appended verbatim after the [updates] section, so a case can add whole sections
    // such as "[main]\nAutoUpdate=0\n". The file has to be written before the windows exist, since
    // they read it at start.
    void start(const testsupport::LoopbackServer &server, const char *extra = "") {
        ASSERT_NO_FATAL_FAILURE(putSettings(
            "[updates]\nServer=" + QByteArray::fromStdString(server.Url("/")) + "\n" + extra));
        ASSERT_NO_FATAL_FAILURE(WindowSetTest::start());
        ASSERT_NE(Form12, nullptr);
    }

    // Lets the check at start finish and bring its findings to the window.
    static void waitForCheck() {
        // qWaitFor runs the event loop while it polls, so the check's results reach Form12 during
        // the wait; 15 seconds lies past the check's own time-out.
        ASSERT_TRUE(QTest::qWaitFor([] { return !Form12->Checking(); }, 15000));
    }

    // What Form12 shows when nothing was found: an empty list, the label without a count, the
    // install button off, the tray icon hidden and no balloon.
    void expectDesignState() {
        EXPECT_EQ(Form12->JvCheckListBox1->count(), 0);
        EXPECT_EQ(Form12->JvLabel3->text(), QStringLiteral("Orvanta update center detected"));
        EXPECT_FALSE(Form12->JvBitBtn1->isEnabled());
        EXPECT_FALSE(Form12->CoolTrayIcon1->Visible());
        EXPECT_EQ(Form12->CoolTrayIcon1->LastBalloon(), nullptr);
    }

    // A fixture member, so the handlers are in place before any window is created and stay until
    // after TearDown.
    Browser browser;
};

// With the running version as the whole body, exactly one request is made, carrying the headers
// checked below, and nothing is announced.
TEST_F(UpdateTest, TheSameVersionFetchesOnceAndAnnouncesNothing) {
    testsupport::LoopbackServer server(ok(kRunningVersion));
    start(server);
    waitForCheck();
    expectDesignState();
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const HttpRequest &r = requests[0];
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, "/velotunever.txt");
    EXPECT_EQ(r.version, "HTTP/1.1");
    EXPECT_EQ(r.Header("Accept"), "text/html, */*");
    EXPECT_EQ(r.Header("User-Agent"), "Mozilla/3.0 (compatible; Indy Library)");
    EXPECT_EQ(r.Header("Content-Type"), "text/html");
}

// A body that differs from the running version in any way, even by a trailing CRLF or by being
// empty, counts as one update; the list entry shows the body as it arrived, while the installer
// name carries it percent-encoded.
TEST_F(UpdateTest, AnyOtherTextIsAnUpdate) {
    struct Case {
        std::string body;
        QString entry;
        QString installer;
    };
    const QString running = QString::fromLatin1(kRunningVersion);
    // In the first case CR LF becomes %0D%0A; in the last, space, '@', '/', '?' and '#' are
    // escaped while '.' and '~' stay, so the whole text remains one path segment of the file name.
    const Case cases[] = {
        {std::string(kRunningVersion) + "\r\n",
         QStringLiteral("Velotune Player ") + running + "\r\n",
         QStringLiteral("Velotune_") + running + QStringLiteral("%0D%0A_Setup.exe")},
        {"1.1.1350", QStringLiteral("Velotune Player 1.1.1350"),
         QStringLiteral("Velotune_1.1.1350_Setup.exe")},
        {"", QStringLiteral("Velotune Player "), QStringLiteral("Velotune__Setup.exe")},
        {"1.2 @evil.example/x?y#z~", QStringLiteral("Velotune Player 1.2 @evil.example/x?y#z~"),
         QStringLiteral("Velotune_1.2%20%40evil.example%2Fx%3Fy%23z~_Setup.exe")},
    };
    // Each pass has its own server and windows; the DestroyWindowSet at the end is needed because
    // start creates the windows again.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.body);
        testsupport::LoopbackServer server(ok(c.body));
        start(server);
        waitForCheck();
        // Two requests when an update is found, against one when the version matches; the cookie
        // case below shows that the second fetch's body is what gets listed.
        EXPECT_EQ(server.Requests().size(), 2u);
        ASSERT_EQ(Form12->JvCheckListBox1->count(), 1);
        EXPECT_EQ(Form12->JvCheckListBox1->item(0)->text(), c.entry);
        EXPECT_EQ(Form12->JvCheckListBox1->item(0)->checkState(), Qt::Unchecked);
        EXPECT_EQ(Form12->JvLabel3->text(),
                  QStringLiteral("Orvanta update center detected 1 updates."));
        EXPECT_TRUE(Form12->JvBitBtn1->isEnabled());
        EXPECT_TRUE(Form12->CoolTrayIcon1->Visible());
        const platform::Balloon *balloon = Form12->CoolTrayIcon1->LastBalloon();
        ASSERT_NE(balloon, nullptr);
        EXPECT_EQ(balloon->title, QStringLiteral("There are updates."));
        EXPECT_EQ(balloon->text,
                  QStringLiteral("You can received one or more updates. Install them"));
        EXPECT_EQ(balloon->icon, QSystemTrayIcon::Warning);
        EXPECT_EQ(balloon->timeout_ms, 11000);

        // Cleared because the same Browser outlives every pass.
        browser.opened.clear();
        QTest::mouseClick(Form12->JvBitBtn1, Qt::LeftButton);
        ASSERT_EQ(browser.opened.size(), 1);
        // FullyEncoded keeps the escapes, so the comparison sees the file name exactly as it was
        // built.
        EXPECT_EQ(browser.opened[0].toString(QUrl::FullyEncoded),
                  QString::fromStdString(server.Url("/")) + c.installer);
        // The escaped version text must not move the address off the loopback host.
        EXPECT_EQ(browser.opened[0].host(), QStringLiteral("127.0.0.1"));
        DestroyWindowSet();
    }
}

// A 404 and a 302 each end the check quietly: one request, no message box, and the window stays as
// designed.
TEST_F(UpdateTest, FailuresAreSilent) {
    HttpResponse missing;
    missing.status = 404;
    missing.reason = "Not Found";
    HttpResponse moved;
    moved.status = 302;
    moved.reason = "Found";
    moved.headers = {{"Location", "/elsewhere.txt"}};
    for (const HttpResponse &response : {missing, moved}) {
        SCOPED_TRACE(response.status);
        testsupport::LoopbackServer server(response);
        // Created before start, so a message box raised while the windows start is counted as
        // well.
        const auto shown = testsupport::AnswerMessageBox();
        start(server);
        waitForCheck();
        expectDesignState();
        EXPECT_EQ(server.Requests().size(), 1u); // the redirect is not followed
        EXPECT_EQ(shown->count, 0);
        DestroyWindowSet();
    }
}

// The server takes the request and never answers. Only the check's own
// time-out can end it then (waitForCheck's deadline lies well beyond it): it
// ends unaborted, finding nothing, and the time-out spans the whole check, so
// the second fetch never starts.
TEST_F(UpdateTest, AServerThatNeverAnswersIsGivenUpAtTheTimeOut) {
    // The handler keeps the connection open, looping for as long as Pause returns true, so the
    // request is read but never answered.
    testsupport::LoopbackServer server([](const HttpRequest &, testsupport::Connection &c) {
        while (c.Pause(std::chrono::milliseconds(100))) {
        }
    });
    start(server);
    // The windows are there while the server keeps the check waiting.
    EXPECT_TRUE(Form12->Checking());
    EXPECT_NE(Form1, nullptr);
    waitForCheck();
    // Not aborted: the time-out ended the fetch, unlike the StopCheck case below.
    EXPECT_FALSE(Form12->IdHTTP1.Aborted());
    EXPECT_EQ(server.Requests().size(), 1u);
    expectDesignState();
}

// The body is "1.2" followed by 20u << 20 = 20,971,520 'x' characters; only kMaxVersionText_bytes
// of it are kept after the fixed prefix, and it still counts as an update.
TEST_F(UpdateTest, AHugeVersionTextIsReadOnlyUpToItsBound) {
    testsupport::LoopbackServer server(ok("1.2" + std::string(20u << 20, 'x')));
    start(server);
    waitForCheck();
    ASSERT_EQ(Form12->JvCheckListBox1->count(), 1);
    const QString entry = Form12->JvCheckListBox1->item(0)->text();
    // One QChar for each kept byte, which holds because the body is ASCII.
    EXPECT_EQ(entry.size(), QStringLiteral("Velotune Player ").size() + kMaxVersionText_bytes);
    EXPECT_TRUE(entry.startsWith(QStringLiteral("Velotune Player 1.2xxx")));
    EXPECT_TRUE(Form12->JvBitBtn1->isEnabled());
}

TEST_F(UpdateTest, TheWindowsEndAbortsACheckThatAServerKeepsWaiting) {
    testsupport::LoopbackServer server([](const HttpRequest &, testsupport::Connection &c) {
        while (c.Pause(std::chrono::milliseconds(100))) {
        }
    });
    start(server);
    // Waiting until the request has arrived makes sure the fetch is under way when StopCheck runs,
    // so the abort path is what gets tested.
    ASSERT_TRUE(server.WaitForRequests(1, std::chrono::seconds(10)));
    ASSERT_TRUE(Form12->Checking());
    // What the destructor does: the fetch ends by the abort, not its time-out.
    Form12->StopCheck();
    EXPECT_FALSE(Form12->Checking());
    EXPECT_TRUE(Form12->IdHTTP1.Aborted());
    QCoreApplication::processEvents(); // the check's finding, if one was sent
    expectDesignState();
}

// The first fetch answers 1.2.0 and the second 1.3.0, each setting a cookie; the second request
// has to send the cookie back, and 1.3.0 is what is listed and installed.
TEST_F(UpdateTest, CookiesComeBackAndTheSecondFetchWins) {
    std::atomic<int> calls{0};
    testsupport::LoopbackServer server([&calls](const HttpRequest &, testsupport::Connection &c) {
        // calls++ yields its old value, so only the first request gets 1.2.0; it is atomic because
        // the handler runs on the server's thread.
        HttpResponse response = ok(calls++ == 0 ? "1.2.0" : "1.3.0");
        response.headers.emplace_back("Set-Cookie", "visitor=42; Path=/");
        c.Send(response);
    });
    start(server);
    waitForCheck();
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].Header("Cookie"), "");
    EXPECT_EQ(requests[1].Header("Cookie"), "visitor=42");
    EXPECT_EQ(Form12->JvCheckListBox1->item(0)->text(), QStringLiteral("Velotune Player 1.3.0"));

    QTest::mouseClick(Form12->JvBitBtn1, Qt::LeftButton);
    ASSERT_EQ(browser.opened.size(), 1);
    EXPECT_TRUE(browser.opened[0].path().endsWith(QStringLiteral("/Velotune_1.3.0_Setup.exe")));
}

// The check has found "2.0"; the server is then destroyed, so the install click fails with a
// message box titled with the program's name and some error text, opens no address, and keeps the
// listed update.
TEST_F(UpdateTest, InstallAfterTheServerWentAwayShowsTheClientsError) {
    auto server = std::make_unique<testsupport::LoopbackServer>(ok("2.0"));
    start(*server);
    waitForCheck();
    ASSERT_TRUE(Form12->JvBitBtn1->isEnabled());
    // Destroying the server closes its listening port before the click.
    server.reset();
    const auto shown = testsupport::AnswerMessageBox();
    QTest::mouseClick(Form12->JvBitBtn1, Qt::LeftButton);
    EXPECT_EQ(shown->count, 1);
    EXPECT_EQ(shown->title, QStringLiteral("Velotune Player"));
    EXPECT_FALSE(shown->text.isEmpty());
    EXPECT_TRUE(browser.opened.isEmpty());
    EXPECT_EQ(Form12->JvCheckListBox1->count(), 1);
}

// AutoUpdate=0 keeps the check from running at all; waitForCheck still returns at once because
// Checking() is false from the start.
TEST_F(UpdateTest, NoCheckWhenAutomaticUpdatesAreOff) {
    testsupport::LoopbackServer server(ok("2.0"));
    start(server, "[main]\nAutoUpdate=0\n");
    waitForCheck();
    expectDesignState();
    EXPECT_TRUE(server.Requests().empty());
}

// Emitting BalloonClick directly plays the part of a click on the balloon: the window appears
// without modality, and JvBitBtn2 hides it again while the found update and the enabled install
// button stay.
TEST_F(UpdateTest, BalloonClickShowsTheWindowWithoutModalityAndCancelHidesIt) {
    testsupport::LoopbackServer server(ok("2.0"));
    start(server);
    waitForCheck();
    emit Form12->CoolTrayIcon1->BalloonClick();
    EXPECT_TRUE(Form12->isVisible());
    EXPECT_FALSE(Form12->isModal());
    QTest::mouseClick(Form12->JvBitBtn2, Qt::LeftButton);
    EXPECT_FALSE(Form12->isVisible());
    EXPECT_EQ(Form12->JvCheckListBox1->count(), 1);
    EXPECT_TRUE(Form12->JvBitBtn1->isEnabled());
}

} // namespace

#include "update_test.moc"
