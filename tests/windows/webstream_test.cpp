/*
 * Drives the web stream window, Form6, inside the whole window set: how Play reads its port and
 * client fields, starting, pausing and stopping the output, a port already taken, and the Icecast
 * settings, from saving and loading through the dialog's checks to a change made while streaming.
 * SetUp starts the window set, gives Form6 a capture built on a tone source and binds its local
 * listener to 127.0.0.1. Tests press Play through play, which also answers and reports any message
 * box, and then poll the output's state or the window's status lines, since these change after
 * Play returns. Where an Icecast server is needed, the output is pointed at a loopback server that
 * refuses with 401 or at a port where nothing listens.
 */
#include <functional>

#include <QFile>
#include <QFileInfo>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/window_set.h"
#include "platform/ini_file.h"
#include "tests/broadcast/tone_source.h"
#include "tests/support/dialogs.h"
#include "tests/support/loopback_server.h"
#include "tests/support/qt_printers.h"
#include "tests/support/window_set_fixture.h"
#include "windows/icecast_dialog.h"
#include "windows/webstream.h"

namespace {

class WebStreamTest : public testsupport::WindowSetTest {
protected:
    // The base SetUp runs first; ASSERT_NO_FATAL_FAILURE stops this SetUp if it or start() fails,
    // so Form6 is only used once the window set exists.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(WindowSetTest::SetUp());
        ASSERT_NO_FATAL_FAILURE(start());
        ASSERT_NE(Form6, nullptr);
        // The output's input is replaced with this capture before any test presses Play.
        Form6->UseCapture(
            std::make_unique<broadcast::TDXAudioIn>(std::make_unique<broadcasttest::ToneSource>()));
        // The local listener binds to loopback only.
        Form6->WMStreamedOut1.ListenAddress = "127.0.0.1";
    }

    // Presses Play and returns the message it showed ("" for none).
    QString play(const QString &port, const QString &maxClients) {
        // Both fields are set on every call, so one Play's values never carry into the next.
        Form6->JvEdit1->setText(port);
        Form6->JvEdit2->setText(maxClients);
        // Armed before the click, so a message box opened by Play is answered instead of waiting
        // for a user; it records how many boxes came up and their text.
        const auto shown = testsupport::AnswerMessageBox();
        QTest::mouseClick(Form6->JvBitBtn1, Qt::LeftButton);
        // Lets events queued by the click run before the result is read.
        QCoreApplication::processEvents();
        return shown->count ? shown->text : QString();
    }

    // Polls with qWaitFor's default timeout of 5 s.
    bool waitForState(broadcast::OutputState state) {
        return QTest::qWaitFor([state] { return Form6->WMStreamedOut1.Status().state == state; });
    }

    // The status line shows what the output posted to the window.
    bool waitForStatusLine(const std::function<bool(const QString &)> &expected) {
        return QTest::qWaitFor([&] { return expected(Form6->StatusLbl->text()); });
    }
};

TEST_F(WebStreamTest, PortAndClientFieldsAreParsedInOrder) {
    // The port field is read first: empty, it fails with a message naming '' and nothing starts,
    // whatever the clients field holds.
    EXPECT_EQ(play(QString(), QStringLiteral("5")),
              QStringLiteral("'' is not a valid integer value."));
    EXPECT_EQ(Form6->WMStreamedOut1.Status().state, broadcast::OutputState::Idle);

    // Index 4 of the bitrate box gives 320, as checked below.
    Form6->BitrateBox->setCurrentIndex(4);
    EXPECT_EQ(play(QStringLiteral("8080"), QStringLiteral("abc")),
              QStringLiteral("'abc' is not a valid integer value."));
    // Port and bitrate were already stored when the clients field failed, so both are read before
    // it.
    EXPECT_EQ(Form6->WMStreamedOut1.Port, 8080u);
    EXPECT_EQ(Form6->WMStreamedOut1.DesiredBitrate, 320u);

    // A trailing space makes the port invalid.
    EXPECT_EQ(play(QStringLiteral("8080 "), QStringLiteral("1")),
              QStringLiteral("'8080 ' is not a valid integer value."));
    // A leading $ reads the rest as hexadecimal: $1F9 is 1*256 + 15*16 + 9 = 505, stored though
    // the clients field fails.
    EXPECT_EQ(play(QStringLiteral("$1F9"), QStringLiteral("x")),
              QStringLiteral("'x' is not a valid integer value."));
    EXPECT_EQ(Form6->WMStreamedOut1.Port, 505u);
    // Leading spaces are accepted, unlike trailing ones, and so is a minus sign.
    EXPECT_EQ(play(QStringLiteral("  -1"), QStringLiteral("y")),
              QStringLiteral("'y' is not a valid integer value."));
    EXPECT_EQ(Form6->WMStreamedOut1.Port, 0xFFFFFFFFu); // the same 32 bits
}

TEST_F(WebStreamTest, StartBusyStopAndAPortInUse) {
    // Port 0 with 0 clients starts without any message.
    EXPECT_EQ(play(QStringLiteral("0"), QStringLiteral("0")), QString());
    ASSERT_TRUE(waitForState(broadcast::OutputState::Running));
    // A second Play while running is refused with a message and leaves the output running.
    EXPECT_EQ(play(QStringLiteral("0"), QStringLiteral("0")), QStringLiteral("Component is Busy."));
    EXPECT_EQ(Form6->WMStreamedOut1.Status().state, broadcast::OutputState::Running);
    // The status line comes from the output after it starts, so it is waited for.
    EXPECT_TRUE(waitForStatusLine([](const QString &line) {
        return line.startsWith(QStringLiteral("Streaming on port "));
    })) << Form6->StatusLbl->text().toStdString();

    // JvBitBtn3 pauses the output and JvBitBtn2 stops it, back to Idle.
    QTest::mouseClick(Form6->JvBitBtn3, Qt::LeftButton);
    EXPECT_TRUE(Form6->WMStreamedOut1.Status().paused);
    QTest::mouseClick(Form6->JvBitBtn2, Qt::LeftButton);
    EXPECT_EQ(Form6->WMStreamedOut1.Status().state, broadcast::OutputState::Idle);

    // The loopback server holds a port, so the output cannot listen on it.
    testsupport::LoopbackServer taken(testsupport::HttpResponse{});
    const QString busyPort = QString::number(taken.Port());
    EXPECT_EQ(play(busyPort, QStringLiteral("2")), QString()); // nothing shown by Play
    // The output falls back to Idle, and the reason appears only in the status line.
    ASSERT_TRUE(waitForState(broadcast::OutputState::Idle));
    const QString inUse = QStringLiteral("Port %1 is in use").arg(busyPort);
    EXPECT_TRUE(waitForStatusLine([&](const QString &line) { return line == inUse; }))
        << Form6->StatusLbl->text().toStdString();

    // A port that was in use does not keep the next Play from starting.
    EXPECT_EQ(play(QStringLiteral("0"), QStringLiteral("2")), QString()); // and again, elsewhere
    EXPECT_TRUE(waitForState(broadcast::OutputState::Running));
}

// A choice with every field set apart from its default.
IcecastChoice SampleChoice(bool remember) {
    IcecastChoice choice;
    choice.send = true;
    choice.serve_locally = false;
    choice.server = QStringLiteral("radio.example");
    choice.port = 8443;
    choice.mount = QStringLiteral("/night.mp3");
    choice.user = QStringLiteral("dj");
    // The password carries a non-ASCII letter, a space and '=', the name accented letters and the
    // description a ';', so the round trip shows each comes back unchanged.
    choice.password = QStringLiteral("p\u00e4ss word=1");
    choice.remember_password = remember;
    choice.name = QStringLiteral("Night Radio \u00e9t\u00e9");
    choice.description = QStringLiteral("Late; calm");
    choice.format = broadcast::IcecastFormat::OggOpus;
    return choice;
}

// Gives an empty array when the file cannot be opened, so a missing file counts as holding no
// password.
QByteArray FileBytes(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

TEST_F(WebStreamTest, IcecastChoiceRoundTripsWithThePasswordOnlyWhenRemembered) {
    const QString settings_path = settingsPath();
    // The password file sits in the settings directory under its own name, apart from the settings
    // file.
    const QString password_path = IcecastPasswordPath(settings_path);
    EXPECT_EQ(password_path, dir.filePath(QStringLiteral("icecast-password")));
    // The true pass runs first, so the false pass also shows that saving without remembering
    // removes the password file the pass before wrote.
    for (const bool remember : {true, false}) {
        SCOPED_TRACE(remember ? "remembered" : "not remembered");
        platform::IniFile ini(settings_path);
        const IcecastChoice saved = SampleChoice(remember);
        SaveIcecastChoice(ini, password_path, saved);
        // The password never goes into the settings file.
        EXPECT_FALSE(FileBytes(settings_path).contains(saved.password.toUtf8()));
        EXPECT_EQ(QFileInfo::exists(password_path), remember);
        if (remember) {
            // Only the owner may read or write the password file: its permission bits must be
            // exactly 0600.
            struct stat info {};
            ASSERT_EQ(stat(QFile::encodeName(password_path).constData(), &info), 0);
            EXPECT_EQ(info.st_mode & 0777, 0600u);
        }
        // Loaded through a new IniFile over the same path, not through the object that saved.
        const IcecastChoice loaded =
            LoadIcecastChoice(platform::IniFile(settings_path), password_path);
        EXPECT_EQ(loaded.send, saved.send);
        EXPECT_EQ(loaded.serve_locally, saved.serve_locally);
        EXPECT_EQ(loaded.server, saved.server);
        EXPECT_EQ(loaded.port, saved.port);
        EXPECT_EQ(loaded.mount, saved.mount);
        EXPECT_EQ(loaded.user, saved.user);
        EXPECT_EQ(loaded.name, saved.name);
        EXPECT_EQ(loaded.description, saved.description);
        EXPECT_EQ(loaded.format, saved.format);
        EXPECT_EQ(loaded.remember_password, remember);
        // Without the file, the password loads empty while every other field matches.
        EXPECT_EQ(loaded.password, remember ? saved.password : QString());
    }
}

TEST_F(WebStreamTest, IcecastDialogStoresTheChoiceAndPlayAppliesIt) {
    // The dialog is modal: filled and accepted from inside its event loop.
    QTimer::singleShot(0, [] {
        // Runs once the modal dialog's own event loop is going, so the fields are filled and OK
        // clicked while the dialog is open.
        TIcecastDialog *dialog = Form6->IcecastDlg;
        dialog->SendBox->setChecked(true);
        dialog->LocalBox->setChecked(true);
        dialog->ServerEdit->setText(QStringLiteral("127.0.0.1"));
        dialog->PortEdit->setText(QStringLiteral("1"));
        dialog->MountEdit->setText(QStringLiteral("/web.mp3"));
        // Index 1 of the format box is OggOpus, as the output shows after Play below.
        dialog->FormatBox->setCurrentIndex(1);
        dialog->PasswordEdit->setText(QStringLiteral("hunter2"));
        dialog->RememberBox->setChecked(true);
        dialog->NameEdit->setText(QStringLiteral("My station"));
        QTest::mouseClick(dialog->OkBtn, Qt::LeftButton);
    });
    // Returns only after OK has closed the dialog, so the choice is stored by the checks that
    // follow.
    QTest::mouseClick(Form6->IcecastBtn, Qt::LeftButton);
    EXPECT_EQ(Form6->Icecast.server, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(Form6->Icecast.password, QStringLiteral("hunter2"));

    // A new start reads it back; the password field shows nothing of it.
    DestroyWindowSet();
    // The new window set has a new Form6, so the capture and loopback address are set again as in
    // SetUp.
    CreateWindowSet();
    Form6->UseCapture(
        std::make_unique<broadcast::TDXAudioIn>(std::make_unique<broadcasttest::ToneSource>()));
    Form6->WMStreamedOut1.ListenAddress = "127.0.0.1";
    EXPECT_TRUE(Form6->Icecast.send);
    EXPECT_EQ(Form6->Icecast.mount, QStringLiteral("/web.mp3"));
    EXPECT_EQ(Form6->Icecast.name, QStringLiteral("My station"));
    // The remembered password came back from its file.
    EXPECT_EQ(Form6->Icecast.password, QStringLiteral("hunter2"));
    // Showing the dialog leaves the password field empty although Icecast.password holds the
    // password.
    Form6->IcecastDlg->Show(Form6->Icecast);
    EXPECT_EQ(Form6->IcecastDlg->PasswordEdit->text(), QString());

    // Play sends to it; nothing listens on port 1, which the window says.
    EXPECT_EQ(play(QStringLiteral("0"), QStringLiteral("0")), QString());
    // The output was given the loaded settings: send, port 1, password and format.
    EXPECT_TRUE(Form6->WMStreamedOut1.SendToIcecast);
    EXPECT_EQ(Form6->WMStreamedOut1.Icecast.port, 1u);
    EXPECT_EQ(Form6->WMStreamedOut1.Icecast.password, "hunter2");
    EXPECT_EQ(Form6->WMStreamedOut1.Icecast.format, broadcast::IcecastFormat::OggOpus);
    // The Icecast line reports the failed connection and a retry, while the local server streams
    // on.
    EXPECT_TRUE(QTest::qWaitFor([] {
        return Form6->IcecastLbl->text().startsWith(
            QStringLiteral("Icecast: cannot connect to 127.0.0.1:1, retrying in "));
    })) << Form6->IcecastLbl->text().toStdString();
    EXPECT_TRUE(waitForStatusLine(
        [](const QString &line) { return line.startsWith(QStringLiteral("Streaming on port ")); }));
    // The Icecast line never shows the password.
    EXPECT_FALSE(Form6->IcecastLbl->text().contains(QStringLiteral("hunter2")));
}

// Settings the dialog never let through (an edited settings file, a
// password not remembered) keep the stream from Icecast alone, without a
// message box: the Icecast line says why.
TEST_F(WebStreamTest, UnusableIcecastChoiceIsLeftOutByPlayWithoutAMessage) {
    // Each case sets serve_locally, mount and password on top of SampleChoice, along with the
    // Icecast line and the state Play must end in.
    struct Case {
        const char *name;
        bool serve_locally;
        QString mount;
        QString password;
        QString line;
        broadcast::OutputState state;
    };
    // With the local server the output runs and Icecast is only not sent; alone, nothing starts
    // and the state stays Idle.
    const Case cases[] = {
        {"mount, with the local server", true, QStringLiteral("/../x"), QStringLiteral("pw"),
         QStringLiteral("Icecast: invalid mount name; not sent"), broadcast::OutputState::Running},
        {"no password, with the local server", true, QStringLiteral("/live"), QString(),
         QStringLiteral("Icecast: no password; not sent"), broadcast::OutputState::Running},
        {"mount, Icecast alone", false, QStringLiteral("/a b"), QStringLiteral("pw"),
         QStringLiteral("Icecast: invalid mount name; not started"), broadcast::OutputState::Idle},
    };
    for (const Case &c : cases) {
        // Starting each case from SampleChoice(false) keeps one case's fields from carrying into
        // the next.
        Form6->Icecast = SampleChoice(false);
        Form6->Icecast.serve_locally = c.serve_locally;
        Form6->Icecast.mount = c.mount;
        Form6->Icecast.password = c.password;
        // No case shows a message box; the reason goes to the Icecast line.
        EXPECT_EQ(play(QStringLiteral("0"), QStringLiteral("0")), QString()) << c.name;
        EXPECT_TRUE(waitForState(c.state)) << c.name;
        EXPECT_FALSE(Form6->WMStreamedOut1.SendToIcecast) << c.name;
        EXPECT_EQ(Form6->IcecastLbl->text(), c.line) << c.name;
        if (c.serve_locally) {
            EXPECT_TRUE(waitForStatusLine([](const QString &line) {
                return line.startsWith(QStringLiteral("Streaming on port "));
            })) << c.name;
        }
        // Stopping after each case clears the Icecast line, so the next case starts from Idle with
        // an empty line.
        QTest::mouseClick(Form6->JvBitBtn2, Qt::LeftButton);
        EXPECT_EQ(Form6->IcecastLbl->text(), QString()) << c.name;
    }
}

// Without the local server, Play neither reads nor checks its fields.
TEST_F(WebStreamTest, LocalFieldsAreNotNeededForIcecastAlone) {
    // The server refuses the source with 401, yet the output still counts as running.
    testsupport::LoopbackServer icecast(testsupport::HttpResponse{401, "Unauthorized", {}, ""});
    Form6->Icecast = SampleChoice(false);
    Form6->Icecast.server = QStringLiteral("127.0.0.1");
    Form6->Icecast.port = icecast.Port();
    // Both local fields are empty, which Play would reject with the local server on.
    EXPECT_EQ(play(QString(), QString()), QString());
    ASSERT_TRUE(waitForState(broadcast::OutputState::Running));
    // Port 0 in the status: no local port was opened.
    EXPECT_EQ(Form6->WMStreamedOut1.Status().port, 0);
    EXPECT_TRUE(waitForStatusLine([](const QString &line) {
        return line == QStringLiteral("Streaming to Icecast");
    })) << Form6->StatusLbl->text().toStdString();
}

TEST_F(WebStreamTest, IcecastDialogRefusesWhatTheSourceWouldRefuseBesideTheField) {
    TIcecastDialog *dialog = Form6->IcecastDlg;
    struct Case {
        const char *name;
        std::function<void()> edit;
        platform::Label *label; // the reason's place; null when OK is taken
        QString reason;
    };
    // An empty port field is read as port 0; a server address with its own port needs none; with
    // sending off, mount and password go unchecked.
    const Case cases[] = {
        {"space in the mount",
         [dialog] { dialog->MountEdit->setText(QStringLiteral("/my radio")); }, dialog->MountReason,
         QStringLiteral("Invalid mount name")},
        {"mount with ..", [dialog] { dialog->MountEdit->setText(QStringLiteral("/a/../admin")); },
         dialog->MountReason, QStringLiteral("Invalid mount name")},
        {"no password", [dialog] { dialog->PasswordEdit->clear(); }, dialog->PasswordReason,
         QStringLiteral("No password")},
        {"TLS address",
         [dialog] { dialog->ServerEdit->setText(QStringLiteral("https://radio.example")); },
         dialog->ServerReason, QStringLiteral("TLS addresses are not supported")},
        {"no server", [dialog] { dialog->ServerEdit->clear(); }, dialog->ServerReason,
         QStringLiteral("No server address")},
        {"no port", [dialog] { dialog->PortEdit->clear(); }, dialog->PortReason,
         QStringLiteral("Port 0 is out of range")},
        {"no user", [dialog] { dialog->UserEdit->clear(); }, dialog->UserReason,
         QStringLiteral("No user")},
        {"all usable", [] {}, nullptr, QString()},
        {"an address with its own port",
         [dialog] {
             dialog->ServerEdit->setText(QStringLiteral("http://radio.example:8010/"));
             dialog->PortEdit->clear();
         },
         nullptr, QString()},
        {"not sending",
         [dialog] {
             dialog->SendBox->setChecked(false);
             dialog->MountEdit->setText(QStringLiteral("/a b"));
             dialog->PasswordEdit->clear();
         },
         nullptr, QString()},
    };
    for (const Case &c : cases) {
        // The choice starts without a password and the field is then filled with "pw", so each
        // case's edit is the only thing at fault.
        IcecastChoice choice = SampleChoice(false);
        choice.password.clear();
        dialog->Show(choice);
        dialog->PasswordEdit->setText(QStringLiteral("pw"));
        c.edit();
        // Set to Rejected before OK, so a refused OK leaves Rejected and only an accepted one
        // changes it.
        dialog->setResult(QDialog::Rejected);
        QTest::mouseClick(dialog->OkBtn, Qt::LeftButton);
        EXPECT_EQ(dialog->result(), c.label ? QDialog::Rejected : QDialog::Accepted) << c.name;
        // Only the case's own label holds a reason and the others are empty, so reasons from the
        // case before do not linger.
        for (platform::Label *label :
             {dialog->ServerReason, dialog->PortReason, dialog->MountReason, dialog->UserReason,
              dialog->PasswordReason})
            EXPECT_EQ(label->text(), label == c.label ? c.reason : QString()) << c.name;
    }

    // Every field at fault at once; typing in one clears its reason.
    IcecastChoice forgotten = SampleChoice(false);
    // Mount, server and password are all wrong at once, and all three reasons show together.
    forgotten.password.clear();
    dialog->Show(forgotten);
    dialog->MountEdit->setText(QStringLiteral("/a b"));
    dialog->ServerEdit->setText(QStringLiteral("https://radio.example"));
    dialog->setResult(QDialog::Rejected);
    QTest::mouseClick(dialog->OkBtn, Qt::LeftButton);
    EXPECT_EQ(dialog->result(), QDialog::Rejected);
    EXPECT_EQ(dialog->MountReason->text(), QStringLiteral("Invalid mount name"));
    EXPECT_EQ(dialog->ServerReason->text(), QStringLiteral("TLS addresses are not supported"));
    EXPECT_EQ(dialog->PasswordReason->text(), QStringLiteral("No password"));
    QTest::keyClick(dialog->MountEdit, Qt::Key_X);
    EXPECT_EQ(dialog->MountReason->text(), QString());
    // A password kept from before is a password.
    dialog->Show(SampleChoice(false));
    // The password field is left untouched here, so the password held in the choice is what lets
    // OK through.
    dialog->setResult(QDialog::Rejected);
    QTest::mouseClick(dialog->OkBtn, Qt::LeftButton);
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
}

// OK while streaming: the source reconnects at once with the new settings,
// and the station's new name goes with it.
TEST_F(WebStreamTest, IcecastDialogOkWhileStreamingTakesEffectAtOnce) {
    // This server refuses every source with 401.
    testsupport::LoopbackServer icecast(testsupport::HttpResponse{401, "Unauthorized", {}, ""});
    Form6->Icecast = SampleChoice(false);
    Form6->Icecast.serve_locally = true;
    Form6->Icecast.format = broadcast::IcecastFormat::Mp3;
    Form6->Icecast.server = QStringLiteral("127.0.0.1");
    Form6->Icecast.port = icecast.Port();
    EXPECT_EQ(play(QStringLiteral("0"), QStringLiteral("0")), QString());
    // Refused, the first source waits 30 s before it asks again.
    ASSERT_TRUE(QTest::qWaitFor([] {
        return Form6->IcecastLbl->text().contains(QStringLiteral("retrying in 30 s"));
    })) << Form6->IcecastLbl->text().toStdString();
    // Kept to show later that OK leaves the local server's port unchanged.
    const uint16_t port = Form6->WMStreamedOut1.Status().port;

    // Changes only mount and name, then clicks OK from inside the modal dialog.
    QTimer::singleShot(0, [] {
        TIcecastDialog *dialog = Form6->IcecastDlg;
        dialog->MountEdit->setText(QStringLiteral("/morning.mp3"));
        dialog->NameEdit->setText(QStringLiteral("Morning Radio"));
        QTest::mouseClick(dialog->OkBtn, Qt::LeftButton);
    });
    QTest::mouseClick(Form6->IcecastBtn, Qt::LeftButton);
    // Finds the first request for the new mount and returns its ice-name header, or an empty
    // string while none has come.
    const auto asked = [&icecast] {
        for (const testsupport::HttpRequest &request : icecast.Requests()) {
            if (request.target == "/morning.mp3")
                return request.Header("ice-name");
        }
        return std::string();
    };
    // A request for the new mount well before the 30 s retry shows that OK reconnected at once.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !asked().empty(); }));
    EXPECT_EQ(asked(), "Morning Radio");
    // The local server went on where it was.
    EXPECT_EQ(Form6->WMStreamedOut1.Status().state, broadcast::OutputState::Running);
    EXPECT_EQ(Form6->WMStreamedOut1.Status().port, port);
    // The output's station name follows the new name too.
    EXPECT_EQ(Form6->WMStreamedOut1.StationName, "Morning Radio");
}

} // namespace
