#pragma once

// For a benchmark that runs the player's windows in its own process: the
// offscreen platform, SDL's dummy audio, and a session bus and XDG folders
// under `root`, so that nothing of the user's desktop is touched or measured.
// Call before the QApplication is made.

#include <QByteArray>
#include <QtGlobal>

namespace benchsupport {

inline void UsePrivateDesktop(const QByteArray &root) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("SDL_AUDIODRIVER", "dummy");
    qputenv("XDG_RUNTIME_DIR", root);
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + root + "/bus");
    qputenv("XDG_CONFIG_HOME", root + "/config");
    qputenv("XDG_DATA_HOME", root + "/data");
    qputenv("XDG_CACHE_HOME", root + "/cache");
}

} // namespace benchsupport
