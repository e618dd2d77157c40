#pragma once

// What the benchmarks of the player's windows share, in their own process.

#include <algorithm>
#include <vector>

#include <QByteArray>
#include <QtGlobal>

namespace benchsupport {

// The offscreen platform, SDL's dummy audio, and a session bus and XDG
// folders under `root`, so that nothing of the user's desktop is touched or
// measured. Call before the QApplication is made.
inline void UsePrivateDesktop(const QByteArray &root) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("SDL_AUDIODRIVER", "dummy");
    qputenv("XDG_RUNTIME_DIR", root);
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + root + "/bus");
    qputenv("XDG_CONFIG_HOME", root + "/config");
    qputenv("XDG_DATA_HOME", root + "/data");
    qputenv("XDG_CACHE_HOME", root + "/cache");
}

// The figures of one measurement taken again and again, in milliseconds.
struct Figures {
    std::vector<double> values;
    void add(double value) { values.push_back(value); }
    double median() {
        std::sort(values.begin(), values.end());
        return values.empty() ? 0 : values[values.size() / 2];
    }
    double worst() const {
        return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
    }
};

} // namespace benchsupport
