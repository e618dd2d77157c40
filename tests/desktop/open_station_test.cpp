// Stations opened from outside the window: the requests the player accepts
// and refuses, the main window playing them, MPRIS OpenUri, a second start
// of the program handing its address to the first, and xdg-open of a
// playlist file, on the test's private session bus.

#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>
#include <gtest/gtest.h>

#include "app/main.h"
#include "audio/audio.h"
#include "desktop/open_request.h"
#include "tests/desktop/bus_fixtures.h"
#include "tests/support/current_channel.h"
#include "tests/support/qt_printers.h"
#include "tests/support/radio_server.h"
#include "tests/support/window_set_fixture.h"
#include "windows/links.h"

namespace {

const QString kService = QStringLiteral("org.mpris.MediaPlayer2.velotune");
const QString kRoot = QStringLiteral("org.mpris.MediaPlayer2");
const QString kPlayer = QStringLiteral("org.mpris.MediaPlayer2.Player");

QString write(const QString &path, const QByteArray &bytes) {
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    return path;
}

// Each case reads its argument against the temporary folder and expects exactly one outcome: an
// empty refusal with the normalised url, or an empty url with the refusal text.
TEST(OpenRequest, TakesAddressesAndPlaylistFilesAndSaysWhyNot) {
    QTemporaryDir dir;
    const QString pls = write(dir.filePath(QStringLiteral("my radio.pls")), "[playlist]\n");
    const QString xspf = write(dir.filePath(QStringLiteral("list.XSPF")), "<playlist/>");
    // One byte over the limit, so this file is refused for its size alone. Its content plays no
    // part in that refusal.
    write(dir.filePath(QStringLiteral("huge.m3u")),
          QByteArray(desktop::kMaxPlaylistFileBytes + 1, '#'));
    // The literal is split after the hex escape so that \x7f ends there and the following letters
    // are not read as more hex digits. The explicit length of 7 keeps the bytes after the embedded
    // NUL, which the const char* constructor alone would stop at.
    write(dir.filePath(QStringLiteral("binary.bin")), QByteArray("\x7f"
                                                                 "ELF\0\1\2",
                                                                 7));
    // FullyEncoded percent-encodes the space, so "my radio.pls" becomes "my%20radio.pls". Every
    // accepted path or file argument is expected back in this form.
    const QString fileUrl = QUrl::fromLocalFile(pls).toString(QUrl::FullyEncoded);
    // Nine characters of prefix plus 100000 letters. The refusal quotes only its first 80
    // characters, followed by a single ellipsis character (U+2026).
    const QString longAddress = QStringLiteral("http://h/") + QString(100000, u'a');
    const struct {
        const char *name;
        QString argument;
        QString url;
        QString refusal;
    } cases[] = {
        {"http", "http://radio.example:8000/live", "http://radio.example:8000/live", {}},
        {"https, blanks around", " https://radio.example/live ", "https://radio.example/live", {}},
        {"icy plays as http",
         "icy://radio.example:8000/live",
         "http://radio.example:8000/live",
         {}},
        {"icyx plays as https", "ICYX://radio.example/live", "https://radio.example/live", {}},
        {"a path relative to the folder", "my radio.pls", fileUrl, {}},
        {"an absolute path", pls, fileUrl, {}},
        {"a file address", fileUrl, fileUrl, {}},
        {"a suffix in capitals", xspf, QUrl::fromLocalFile(xspf).toString(QUrl::FullyEncoded), {}},
        {"empty", "", {}, "Nothing to play"},
        {"a folder", dir.path(), {}, "Not a playlist file: " + dir.path()},
        {"a missing file",
         "gone.pls",
         {},
         "No such file: " + dir.filePath(QStringLiteral("gone.pls"))},
        {"a file too large",
         "huge.m3u",
         {},
         "Playlist file too large: " + dir.filePath(QStringLiteral("huge.m3u"))},
        {"a binary file",
         "binary.bin",
         {},
         "Not a playlist file: " + dir.filePath(QStringLiteral("binary.bin"))},
        {"javascript", "javascript:alert(1)", {}, "Not a station address: javascript:alert(1)"},
        {"ftp", "ftp://radio.example/x", {}, "Not a station address: ftp://radio.example/x"},
        {"no host", "http:///live", {}, "Not a station address: http:///live"},
        {"another computer's file",
         "file://radio.example/x.pls",
         {},
         "Not a file on this computer: file://radio.example/x.pls"},
        {"control characters", "http://h/\n/x", {}, "Not a station address: http://h/\n/x"},
        {"100 000 characters",
         longAddress,
         {},
         "Address too long: " + longAddress.left(80) + QChar(0x2026)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The second argument is the folder that relative names resolve against, so "gone.pls" is
        // reported as a path inside the temporary folder.
        const desktop::OpenRequest request = desktop::ReadOpenRequest(c.argument, dir.path());
        EXPECT_EQ(request.url, c.url);
        EXPECT_EQ(request.refusal, c.refusal);
    }
}

// Runs the real window set on the private bus, with a loopback radio server and a .pls file in the
// temporary folder. Helpers report whether a given address is playing, call OpenUri from a
// separate connection, and run the program as a child process.
class OpenStationTest : public testsupport::WindowSetTest {
protected:
    void SetUp() override {
        // Stops before any window is made when no private bus address exists, with a message
        // naming the likely cause.
        ASSERT_FALSE(testsupport::PrivateBusAddress().isEmpty()) << "dbus-daemon did not start";
        ASSERT_NO_FATAL_FAILURE(WindowSetTest::SetUp());
        // The stream and the playlist exist before start(), so they are ready by the time the
        // window set runs.
        url = QString::fromStdString(radio.AddStream("/live", testsupport::RadioStream{}));
        // The first entry names "/gone", a path the radio server was given no stream for. The
        // second names the live stream.
        const std::string entries =
            "[playlist]\nFile1=" + radio.Url("/gone") + "\nFile2=" + radio.Url("/live") + "\n";
        playlist =
            write(dir.filePath(QStringLiteral("radio.pls")), QByteArray::fromStdString(entries));
        ASSERT_NO_FATAL_FAILURE(WindowSetTest::start());
        Form1->show();
    }
    // The same encoding ReadOpenRequest returns for a path, so it compares equal to CurrentURL
    // after a file has been opened.
    QString fileUrl() const { return QUrl::fromLocalFile(playlist).toString(QUrl::FullyEncoded); }

    // True only once openings have ended, a channel exists, CurrentURL is exactly this address,
    // and the channel is not stopped. A paused or stalled channel still counts as playing here.
    bool plays(const QString &address) {
        return testsupport::OpeningsEnded(*Form1->Opener()) && CurrentChannel != 0 &&
               CurrentURL == address && BASS_ChannelIsActive(CurrentChannel) != BASS_ACTIVE_STOPPED;
    }

    // Sends OpenUri with the uri as its one argument and returns whatever came back, a reply or an
    // error message. Callers check the message type.
    QDBusMessage openUri(const QString &uri) {
        return testsupport::Call(client, kService, QStringLiteral("/org/mpris/MediaPlayer2"),
                                 kPlayer, QStringLiteral("OpenUri"), {uri});
    }

    // The program itself, started as a second player would be.
    struct Run {
        // Stays -1 unless the program exited normally, so a crash never matches an expected 0 or
        // 1.
        int exitCode = -1;
        QString errors;
    };
    // Runs the program in the temporary folder so that a relative "radio.pls" resolves there. It
    // waits at most 10 seconds. If the program is still running after that, the failure is
    // recorded and the status is read anyway.
    Run start(const QStringList &arguments, const QProcessEnvironment &environment) {
        QProcess program;
        program.setProcessEnvironment(environment);
        program.setWorkingDirectory(dir.path());
        program.start(QStringLiteral(VELOTUNE_BINARY), arguments);
        // The player answers the program's call on this event loop.
        EXPECT_TRUE(
            testsupport::WaitUntil([&] { return program.state() == QProcess::NotRunning; }, 10000));
        return {program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -1,
                QString::fromLocal8Bit(program.readAllStandardError())};
    }
    // Copies this process's environment and adds only the offscreen platform, so the child needs
    // no display.
    static QProcessEnvironment offscreen() {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        return environment;
    }

    testsupport::RadioServer radio;
    QString url;
    QString playlist;
    // A connection of its own, so MPRIS calls reach the player as they would from another program.
    QDBusConnection client = testsupport::ClientConnection(QStringLiteral("opener"));
};

TEST_F(OpenStationTest, PlaysFromTheAddressEditOrAsTheCurrentStation) {
    // In address-edit mode the opened address shows in the edit, the header line shows the
    // server's status line, and one history line is added.
    Form1->OpenStation(desktop::ReadOpenRequest(url, dir.path()));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return plays(url); }));
    EXPECT_EQ(Form1->JvEdit1->text(), url);
    EXPECT_EQ(Form1->JvLabel1->text(), QStringLiteral("HTTP/1.0 200 OK"));
    ASSERT_EQ(Form11->History().size(), 1);
    EXPECT_TRUE(Form11->History().front().endsWith(url));

    // Item mode: the playlist file becomes the current station.
    Form1->JvEdit1->hide();
    Form1->JvComboBox1->show();
    const int stations = Form1->JvComboBox1->count();
    Form1->OpenStation(desktop::ReadOpenRequest(QStringLiteral("radio.pls"), dir.path()));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return plays(fileUrl()); }));
    EXPECT_EQ(Form1->JvComboBox1->currentText(), fileUrl());
    EXPECT_EQ(Form1->JvComboBox1->count(), stations + 1);
    EXPECT_EQ(Form11->History().size(), 2);
    // Opening a station from outside does not write the settings file.
    EXPECT_FALSE(QFile::exists(settingsPath()));
}

TEST_F(OpenStationTest, WhatCannotPlayIsOnlyNamedInTheHeaderLine) {
    // Filled with '[' and one byte over the limit, so the size check refuses it.
    write(dir.filePath(QStringLiteral("huge.pls")),
          QByteArray(desktop::kMaxPlaylistFileBytes + 1, '['));
    for (const QString &argument :
         {dir.path(), QStringLiteral("missing.pls"), QStringLiteral("huge.pls"),
          QStringLiteral("ftp://h/x"), QStringLiteral("javascript:void(0)"),
          QStringLiteral("http://h/") + QString(100000, u'x')}) {
        // Only 40 characters go into the trace, so the 100000-character address does not flood the
        // output.
        SCOPED_TRACE(argument.left(40).toStdString());
        const desktop::OpenRequest request = desktop::ReadOpenRequest(argument, dir.path());
        Form1->OpenStation(request);
        // Fitted beside the spectrum, whole in the tooltip.
        EXPECT_EQ(Form1->JvLabel1->toolTip(), request.refusal);
        // right() is the last pixel column of the label, so "less than" means the label and the
        // spectrum do not overlap.
        EXPECT_LT(Form1->JvLabel1->geometry().right(), Form1->PaintBox1->x());
        EXPECT_FALSE(request.refusal.isEmpty());
        // After each refusal nothing is connecting, no channel exists and no current URL is set.
        EXPECT_FALSE(Form1->Opener()->Connecting());
        EXPECT_EQ(CurrentChannel, 0u);
        EXPECT_TRUE(CurrentURL.isEmpty());
    }
    EXPECT_TRUE(Form1->JvEdit1->text().isEmpty());
    // Six refusals left no history line.
    EXPECT_TRUE(Form11->History().isEmpty());
    EXPECT_FALSE(QFile::exists(settingsPath()));
}

TEST_F(OpenStationTest, OpenUriPlaysOrAnswersWithAnErrorAndTheCapabilitiesTellTheTruth) {
    const auto get = [&](const QString &interface, const char *property) {
        return testsupport::GetProperty(client, kService, interface, QString::fromLatin1(property));
    };
    EXPECT_EQ(get(kRoot, "SupportedUriSchemes").toStringList(),
              (QStringList{"http", "https", "icy", "icyx", "file"}));
    EXPECT_TRUE(get(kRoot, "SupportedMimeTypes").toStringList().contains("audio/x-scpls"));
    // Before anything has been opened, playing and pausing are reported as unavailable, while
    // control is still reported.
    EXPECT_FALSE(get(kPlayer, "CanPlay").toBool());
    EXPECT_FALSE(get(kPlayer, "CanPause").toBool());
    EXPECT_TRUE(get(kPlayer, "CanControl").toBool());

    // A refused address comes back as an InvalidArgs error carrying the same text ReadOpenRequest
    // gives.
    const QDBusMessage refused = openUri(QStringLiteral("ftp://h/x"));
    EXPECT_EQ(refused.type(), QDBusMessage::ErrorMessage);
    EXPECT_EQ(refused.errorName(), QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs"));
    EXPECT_EQ(refused.errorMessage(), QStringLiteral("Not a station address: ftp://h/x"));
    EXPECT_TRUE(Form1->JvEdit1->text().isEmpty());
    EXPECT_FALSE(Form1->Opener()->Connecting());

    // The reply arrives before playing starts, so the test then waits for the channel.
    ASSERT_EQ(openUri(fileUrl()).type(), QDBusMessage::ReplyMessage);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return plays(fileUrl()); }));
    EXPECT_TRUE(get(kPlayer, "CanPlay").toBool());
    // CanPause turns true only after a refresh, so each poll runs the window's timer handler
    // first.
    EXPECT_TRUE(testsupport::WaitUntil([&] {
        Form1->JvTimer1Timer();
        return get(kPlayer, "CanPause").toBool();
    }));
    // The refused ftp call added no history line, so only the file counts.
    EXPECT_EQ(Form11->History().size(), 1);
}

TEST_F(OpenStationTest, ASecondStartHandsItsAddressToTheFirstAndExits) {
    // The second argument is named as unplayed. The program still exits with 0, and the first
    // instance plays the file.
    const Run second = start({QStringLiteral("radio.pls"), QStringLiteral("more")}, offscreen());
    EXPECT_EQ(second.exitCode, 0) << second.errors.toStdString();
    EXPECT_EQ(second.errors, QStringLiteral("velotune: one more argument is not played\n"));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return plays(fileUrl()); }));

    // A refused address makes the second start exit with 1 and print the refusal.
    const Run refused = start({QStringLiteral("ftp://h/x")}, offscreen());
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(refused.errors, QStringLiteral("velotune: Not a station address: ftp://h/x\n"));
    // Control characters are written out, not sent to the terminal.
    const Run escaped = start({QStringLiteral("http://h/\x1b[2J\nx")}, offscreen());
    EXPECT_EQ(escaped.exitCode, 1);
    // Both ESC and the newline appear as the four-character escapes \x1b and \n.
    EXPECT_EQ(escaped.errors,
              QStringLiteral("velotune: Not a station address: http://h/\\x1b[2J\\nx\n"));
    // The refused starts left the station opened by the first start unchanged.
    EXPECT_EQ(CurrentURL, fileUrl());

    // One player on the bus.
    const QStringList names = QDBusConnection::sessionBus().interface()->registeredServiceNames();
    // Exactly one MPRIS name means none of the three second starts stayed on the bus.
    EXPECT_EQ(names.filter(QStringLiteral("org.mpris.MediaPlayer2.")).size(), 1)
        << names.join(u' ').toStdString();
}

// No window set is made here. The display variables are removed so that any case needing a display
// would fail rather than open a window.
TEST(CommandLineProgram, AnswersHelpVersionAndBadOptionsWithoutADisplay) {
    QProcessEnvironment noDisplay = QProcessEnvironment::systemEnvironment();
    for (const char *variable : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        noDisplay.remove(QString::fromLatin1(variable));
    const struct {
        const char *name;
        QStringList arguments;
        int exitCode;
        const char *out; // the start of standard output
        const char *err; // the start of standard error
    } cases[] = {
        {"help", {"--help"}, 0, "Usage: velotune [ADDRESS | FILE]", ""},
        {"version", {"--version"}, 0, "velotune ", ""},
        {"unknown option", {"--loud"}, 2, "", "velotune: unknown option --loud\nUsage:"},
        {"unknown option with an escape sequence",
         {"--\x1b[31mloud"},
         2,
         "",
         "velotune: unknown option --\\x1b[31mloud\nUsage:"},
        {"unknown option after the toolkit's own",
         {"-platform", "offscreen", "--loud"},
         2,
         "",
         "velotune: unknown option --loud\nUsage:"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QProcess program;
        program.setProcessEnvironment(noDisplay);
        program.start(QStringLiteral(VELOTUNE_BINARY), c.arguments);
        // Blocking is enough here: nothing on this process's event loop has to answer the child.
        ASSERT_TRUE(program.waitForFinished(10000));
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(program.exitCode(), c.exitCode);
        // An empty expected prefix matches any output, so "" leaves that stream unchecked.
        EXPECT_TRUE(program.readAllStandardOutput().startsWith(c.out));
        EXPECT_TRUE(program.readAllStandardError().startsWith(c.err));
    }
}

TEST_F(OpenStationTest, XdgOpenOfAPlaylistFilePlaysInTheRunningPlayer) {
    const QString xdgOpen = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    const QString xdgMime = QStandardPaths::findExecutable(QStringLiteral("xdg-mime"));
    ASSERT_FALSE(xdgOpen.isEmpty() || xdgMime.isEmpty()) << "xdg-utils is not installed";
    // A desktop of its own: the installed entry, the program on PATH, no
    // desktop environment for xdg-open to hand the file to.
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("data/applications")) &&
                QDir(dir.path()).mkpath(QStringLiteral("config")) &&
                QDir(dir.path()).mkpath(QStringLiteral("bin")));
    // The copied entry lands under XDG_DATA_HOME, where xdg-mime and xdg-open look for
    // applications.
    ASSERT_TRUE(QFile::copy(QStringLiteral(VELOTUNE_DESKTOP_ENTRY),
                            dir.filePath(QStringLiteral("data/applications/velotune.desktop"))));
    // A command named velotune found on PATH is this build.
    ASSERT_TRUE(
        QFile::link(QStringLiteral(VELOTUNE_BINARY), dir.filePath(QStringLiteral("bin/velotune"))));
    QProcessEnvironment environment = offscreen();
    environment.insert(QStringLiteral("XDG_DATA_HOME"), dir.filePath(QStringLiteral("data")));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
    environment.insert(QStringLiteral("PATH"), dir.filePath(QStringLiteral("bin")) + u':' +
                                                   environment.value(QStringLiteral("PATH")));
    // DISPLAY is set only so that xdg-open treats this as a graphical session. QT_QPA_PLATFORM
    // from offscreen() keeps the program from drawing there.
    environment.insert(QStringLiteral("DISPLAY"), QStringLiteral(":0"));
    for (const char *variable : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                                 "GNOME_DESKTOP_SESSION_ID", "WAYLAND_DISPLAY", "BROWSER"})
        environment.remove(QString::fromLatin1(variable));

    QProcess mime;
    mime.setProcessEnvironment(environment);
    // Makes the copied entry the default for .pls files. The association is written under the
    // private XDG_CONFIG_HOME.
    mime.start(xdgMime, {QStringLiteral("default"), QStringLiteral("velotune.desktop"),
                         QStringLiteral("audio/x-scpls")});
    ASSERT_TRUE(mime.waitForFinished(10000));
    ASSERT_EQ(mime.exitCode(), 0) << mime.readAllStandardError().toStdString();

    QProcess open;
    open.setProcessEnvironment(environment);
    open.setWorkingDirectory(dir.path());
    open.start(xdgOpen, {QStringLiteral("radio.pls")});
    // The event loop must run while waiting, because the program xdg-open starts calls this
    // process's player over the bus.
    ASSERT_TRUE(
        testsupport::WaitUntil([&] { return open.state() == QProcess::NotRunning; }, 10000));
    EXPECT_EQ(open.exitCode(), 0) << open.readAllStandardError().toStdString();
    // The file ends up playing in this test's own window, not in a new one.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return plays(fileUrl()); }));
}

} // namespace
