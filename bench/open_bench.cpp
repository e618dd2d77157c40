// The main window's event loop while a stream opens: the real window set on
// the offscreen platform and the null output, Play pressed on loopback
// stations. A 1 ms precise timer runs throughout; the longest gap between
// two of its ticks is the longest time the window could not answer. Also
// timed: from Stop (and from the window set's destruction, as at exit) to
// the hanging connection's end. For comparison, the blocking creation call
// on the event loop's thread, as Play made it before openings had a thread
// of their own. Prints a plain table; run by `make bench`.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>

#include "app/main.h"
#include "app/window_set.h"
#include "audio/audio.h"
#include "bench/window_bench.h"
#include "playback/stream_player.h"
#include "settings/settings_file.h"
#include "tests/support/private_desktop.h"
#include "tests/support/radio_server.h"
#include "windows/links.h"

namespace {

using benchsupport::Figures;

using Clock = std::chrono::steady_clock;

constexpr int kRuns = 7;

double millisSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The longest gap between ticks of a 1 ms timer while `act` runs and then
// the event loop turns until `done` holds (at most `limit_ms`).
double longestGap(const std::function<void()> &act, const std::function<bool()> &done,
                  int limit_ms) {
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(1);
    Clock::time_point last = Clock::now();
    double longest_ms = 0;
    int ticks = 0;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const Clock::time_point now = Clock::now();
        longest_ms =
            std::max(longest_ms, std::chrono::duration<double, std::milli>(now - last).count());
        last = now;
        ++ticks;
    });
    tick.start();
    // Let the timer settle, then act from inside the loop, as a click does;
    // the first tick after the act closes the gap it made.
    const Clock::time_point start = Clock::now();
    int ticksAtAct = -1;
    QTimer::singleShot(20, [&] {
        act();
        ticksAtAct = ticks;
    });
    while ((ticksAtAct < 0 || ticks == ticksAtAct || !done()) && millisSince(start) < limit_ms)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    tick.stop();
    return longest_ms;
}

// Turns the event loop until `done` holds; milliseconds it took.
double timeUntil(const std::function<bool()> &done, int limit_ms = 10000) {
    const Clock::time_point start = Clock::now();
    while (!done() && millisSince(start) < limit_ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    return millisSince(start);
}

void print(const char *what, Figures figures) {
    std::printf("%-52s %9.1f %9.1f\n", what, figures.median(), figures.worst());
}

void pressPlay(const QString &address) {
    Form1->JvEdit1->setText(address);
    Form1->JvEdit1->setModified(true);
    Form1->JvBitBtn1->click();
}

} // namespace

int main(int argc, char **argv) {
    QTemporaryDir home;
    if (!home.isValid())
        return 2;
    testsupport::UsePrivateDesktop(home.path().toLocal8Bit());
    QApplication application(argc, argv);
    settings::OverrideSettingsFilePath(home.filePath(QStringLiteral("rsettings.ini")));

    testsupport::RadioServer radio;
    testsupport::RadioStream hanging;
    hanging.fault = testsupport::Fault::NoAnswer;
    const QString hang = QString::fromStdString(radio.AddStream("/hang", hanging));
    const QString live =
        QString::fromStdString(radio.AddStream("/live", testsupport::RadioStream{}));

    Figures idleGap, hangGap, liveGap, stopToClosed, exitDuration, exitToClosed;
    CreateWindowSet();
    if (!Form1)
        return 1;
    Form1->show();
    const auto aSecond = [] {
        const Clock::time_point start = Clock::now();
        return [start] {
            return millisSince(start) >= 1000;
        };
    };
    for (int run = 0; run < kRuns; ++run) {
        // The same second with nothing pressed: what the machine itself adds.
        idleGap.add(longestGap([] {}, aSecond(), 5000));

        // Silent: a second of the window's life from Play on, with the
        // server holding the connection and keeping silent.
        hangGap.add(longestGap([&] { pressPlay(hang); }, aSecond(), 5000));
        if (radio.ActiveStreams() != 1 || !Form1->Opener()->Connecting())
            std::fprintf(stderr, "the silent server's opening is not in progress\n");
        const Clock::time_point stop = Clock::now();
        Form1->JvBitBtn2->click();
        timeUntil([&] { return radio.ActiveStreams() == 0 && Form1->Opener()->Workers() == 0; });
        stopToClosed.add(millisSince(stop));

        // Answering at once: a second from Play on, the stream playing by then.
        liveGap.add(longestGap([&] { pressPlay(live); }, aSecond(), 5000));
        if (CurrentChannel == 0)
            std::fprintf(stderr, "the live station did not open\n");
        Form1->JvBitBtn2->click();
    }
    DestroyWindowSet();

    // Exit while connecting: the window set goes as after the event loop.
    for (int run = 0; run < kRuns; ++run) {
        CreateWindowSet();
        pressPlay(hang);
        timeUntil([&] { return radio.ActiveStreams() == 1; });
        const Clock::time_point exit = Clock::now();
        DestroyWindowSet();
        exitDuration.add(millisSince(exit));
        timeUntil([&] { return radio.ActiveStreams() == 0; });
        exitToClosed.add(millisSince(exit));
    }

    // Before: the creation call on the event loop's thread.
    Figures blockingHang, blockingLive;
    BASS_Init(0, 44100, 0, nullptr, nullptr);
    for (const auto &[address, figures] :
         {std::pair{hang, &blockingHang}, std::pair{live, &blockingLive}}) {
        const QByteArray url = address.toUtf8();
        figures->add(longestGap(
            [&] {
                const playback::OpenOutcome outcome =
                    playback::CreateStream(url, playback::StreamFormat::Mp3Mp4);
                BASS_StreamFree(outcome.channel);
            },
            [] { return true; }, 15000));
    }

    std::printf("%-52s %9s %9s\n", "figure (ms)", "median", "worst");
    print("event loop's longest stall, nothing pressed", idleGap);
    print("event loop's longest stall, Play on a silent server", hangGap);
    print("event loop's longest stall, Play on a live server", liveGap);
    print("Stop to the silent server's connection closed", stopToClosed);
    print("window set destroyed while connecting (exit)", exitDuration);
    print("exit to the silent server's connection closed", exitToClosed);
    print("before: blocking open on the event loop, silent", blockingHang);
    print("before: blocking open on the event loop, live", blockingLive);
    return 0;
}
