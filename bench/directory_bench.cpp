// The "Find stations" window while a search of 100 stations and their logos
// come in: the real window set on the offscreen platform, the directory a
// loopback stand-in answering 100 stations with long names and genres and
// serving their logos (at new addresses for each search, so that they are
// fetched). Timed per search: from the answer's last byte leaving the
// stand-in to the rows shown (the list filled, sorted, the first row
// selected, painted); the window thread's CPU time in the event loop's turn
// that filled the list and in its painting; and the longest gap between
// ticks of a 1 ms precise timer from the search to a second later, while the
// logos of the rows in view arrive: the longest time the window could not
// answer, beside the same second without a search. Prints a plain table;
// run by `make bench`.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <QApplication>
#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QTimer>
#include <time.h>

#include "app/main.h"
#include "app/window_set.h"
#include "bench/window_bench.h"
#include "settings/settings_file.h"
#include "tests/support/directory_server.h"
#include "tests/support/private_desktop.h"
#include "windows/find_stations.h"

namespace {

using benchsupport::Figures;

using Clock = std::chrono::steady_clock;

constexpr int kRuns = 15;

// The calling thread's CPU time; unlike the clock, the machine's other
// load does not add to it.
double threadCpuMillis() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

double millis(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

// A 64 x 64 logo as PNG.
std::string logoPng() {
    QImage image(64, 64, QImage::Format_ARGB32);
    image.fill(QColor(200, 40, 40));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

// 100 stations whose logos, at addresses of this `run`'s own, the stand-in
// serves.
std::vector<testsupport::DirectoryEntry> hundredStations(testsupport::DirectoryServer &directory,
                                                         int run, const std::string &logo) {
    std::vector<testsupport::DirectoryEntry> stations;
    for (int i = 0; i < 100; ++i) {
        char uuid[40];
        std::snprintf(uuid, sizeof uuid, "%08x-0601-11e8-ae97-52543be04c81", i);
        const std::string number = std::to_string(i);
        stations.push_back(
            {uuid, "Station number " + number + " playing the best of everything",
             "http://station" + number + ".example/listen.pls",
             "http://station" + number + ".example:8000/stream",
             "pop,rock,jazz,news,talk,classic rock,top 40,number " + number, "DE", "german,english",
             i % 2 ? "MP3" : "AAC", 32 * (i % 10), 100000 - i * 7, 1,
             directory.AddFile("/logo/" + std::to_string(run) + "/" + number + ".png", "image/png",
                               logo)});
    }
    return stations;
}

} // namespace

int main(int argc, char **argv) {
    QTemporaryDir home;
    if (!home.isValid())
        return 2;
    testsupport::UsePrivateDesktop(home.path().toLocal8Bit());
    QApplication application(argc, argv);
    const QString settingsPath = home.filePath(QStringLiteral("rsettings.ini"));
    settings::OverrideSettingsFilePath(settingsPath);

    const std::string logo = logoPng();
    testsupport::DirectoryServer directory;
    directory.SetStations(hundredStations(directory, -1, logo));
    {
        QFile file(settingsPath);
        if (!file.open(QIODevice::WriteOnly))
            return 2;
        file.write("[directory]\nServer=" + QByteArray::fromStdString(directory.Root()) + "\n");
    }
    CreateWindowSet();
    if (!Form1 || !Form14)
        return 1;
    Form1->show();
    Form14->ShowRaised(); // its first search, which also creates the client
    const Clock::time_point opened = Clock::now();
    while (Form14->ResultList->topLevelItemCount() < 100 && millis(Clock::now() - opened) < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);

    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(1);
    Clock::time_point last = Clock::now();
    double longest_ms = 0;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const Clock::time_point now = Clock::now();
        longest_ms = std::max(longest_ms, millis(now - last));
        last = now;
    });

    Figures toRows, cpu, stall, idle;
    for (int run = 0; run < kRuns; ++run) {
        // The same second without a search: what the machine itself adds.
        tick.start();
        longest_ms = 0;
        last = Clock::now();
        const Clock::time_point quiet = last;
        while (millis(Clock::now() - quiet) < 1000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        tick.stop();
        idle.add(longest_ms);

        Form14->ResultList->clear();
        directory.SetStations(hundredStations(directory, run, logo));
        const std::size_t searches = directory.Searches().size();
        tick.start();
        longest_ms = 0;
        const Clock::time_point start = Clock::now();
        last = start;
        QTimer::singleShot(20, Form14, [] { Form14->SearchNow(); });
        double turn_ms = 0; // the thread's CPU in the turn that filled the list
        while (Form14->ResultList->topLevelItemCount() < 100 &&
               millis(Clock::now() - start) < 10000) {
            const double before_ms = threadCpuMillis();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
            turn_ms = threadCpuMillis() - before_ms;
        }
        const double paint_ms = threadCpuMillis();
        Form14->ResultList->viewport()->repaint();
        turn_ms += threadCpuMillis() - paint_ms;
        const Clock::time_point shown = Clock::now();
        while (millis(Clock::now() - start) < 1000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        tick.stop();
        const auto sent = directory.LastListSent();
        if (Form14->ResultList->topLevelItemCount() != 100 || !sent ||
            directory.Searches().size() != searches + 1 ||
            Form14->ResultList->topLevelItem(0)->icon(TForm14::Name).isNull()) {
            std::fprintf(stderr, "run %d: the search did not show 100 stations and logos\n", run);
            return 1;
        }
        toRows.add(millis(shown - *sent));
        cpu.add(turn_ms);
        stall.add(longest_ms);
    }
    DestroyWindowSet();

    std::printf("%-44s %10s %10s\n", "100 stations from the loopback directory", "median ms",
                "worst ms");
    std::printf("%-44s %10.2f %10.2f\n", "answer's last byte to rows shown", toRows.median(),
                toRows.worst());
    std::printf("%-44s %10.2f %10.2f\n", "window thread's CPU to fill and paint", cpu.median(),
                cpu.worst());
    std::printf("%-44s %10.2f %10.2f\n", "longest stall, a second without a search", idle.median(),
                idle.worst());
    std::printf("%-44s %10.2f %10.2f\n", "longest stall, search to a second later", stall.median(),
                stall.worst());
    return 0;
}
