#pragma once

// A private desktop for a process that runs the player's windows without
// the user's: the offscreen platform (no display is touched), SDL's
// placeholder audio driver (no sound card; the audio library replaces it by
// its own null output), and runtime, configuration, data and cache folders
// under `root`, so that nothing reads or writes the user's settings,
// autostart entries, session bus or sockets. Call before the QApplication
// is made. For the GUI tests' entry point and the window benchmarks.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QtGlobal>

namespace testsupport {

inline void UsePrivateDesktop(const QByteArray &root) {
    const QByteArray runtime = root + "/runtime";
    QDir().mkpath(QString::fromLocal8Bit(runtime));
    QFile::setPermissions(QString::fromLocal8Bit(runtime),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("SDL_AUDIODRIVER", "dummy");
    qputenv("PULSE_SERVER", "unix:" + runtime + "/pulse/native"); // none: the null output
    qputenv("XDG_RUNTIME_DIR", runtime);
    // A session bus address where none listens: the player runs as without
    // a bus and never reaches the user's own. What needs a bus starts a
    // private one and points this at it before anything connects.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + runtime + "/bus");
    qputenv("XDG_CONFIG_HOME", root + "/config");
    qputenv("XDG_DATA_HOME", root + "/data");
    qputenv("XDG_CACHE_HOME", root + "/cache");
}

} // namespace testsupport
