// What the title log costs the user-interface thread, on a full log of
// 100 000 rows in a temporary folder: a new title (its insert, and the
// oldest row deleted, in one transaction), a refresh whose title did not
// change, the opening at the first title of a run (quick check and count),
// and the titles window's searches (the first page, unfiltered; a word that
// many rows hold; one that none holds, which reads every row). A plain
// table: median and worst, in milliseconds, and how many runs took longer
// than a millisecond.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <vector>

#include <QCoreApplication>
#include <QTemporaryDir>

#include "playback/title_log.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRows = playback::TitleLog::kDefaultBound_rows;

struct Figure {
    double median_ms;
    double worst_ms;
    int runs;
    int over_1ms; // runs that took longer than a millisecond
};

Figure timed(int runs, const std::function<void(int)> &run) {
    std::vector<double> ms;
    ms.reserve(static_cast<std::size_t>(runs));
    for (int i = 0; i < runs; ++i) {
        const Clock::time_point start = Clock::now();
        run(i);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    const auto over = std::count_if(ms.begin(), ms.end(), [](double each) { return each > 1.0; });
    return {ms[ms.size() / 2], ms.back(), runs, static_cast<int>(over)};
}

void print(const char *what, const Figure &figure) {
    std::printf("| %s | %.3f | %.3f | %d of %d |\n", what, figure.median_ms, figure.worst_ms,
                figure.over_1ms, figure.runs);
}

QString title(int i) {
    // Titles of a usual length, a tenth of them with "remix" in.
    return QStringLiteral("Artist number %1 - A song of a usual length%2")
        .arg(i)
        .arg(i % 10 == 0 ? QStringLiteral(" (remix)") : QString());
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication application(argc, argv);
    QTemporaryDir dir;
    if (!dir.isValid())
        return 2;
    const QString path = dir.filePath(QStringLiteral("titles.sqlite"));
    const QString url = QStringLiteral("http://radio.example/stream");
    int next = 0;
    {
        playback::TitleLog log(path);
        const Clock::time_point start = Clock::now();
        for (; next < kRows; ++next)
            log.Heard(QStringLiteral("Station %1").arg(next % 50), url, title(next));
        std::printf("filled %d rows in %.1f s\n\n", kRows,
                    std::chrono::duration<double>(Clock::now() - start).count());
    }

    std::printf("| figure (ms) | median | worst | over 1 ms |\n|---|---|---|---|\n");
    print("opening at the first title of a run (100 000 rows)", timed(5, [&](int) {
              playback::TitleLog log(path);
              log.Heard(QStringLiteral("Station 0"), url, title(next++));
          }));

    playback::TitleLog log(path);
    log.Heard(QStringLiteral("Station 0"), url, title(next++));
    print("new title (insert, oldest row deleted)", timed(2000, [&](int i) {
              log.Heard(QStringLiteral("Station %1").arg(i % 50), url, title(next++));
          }));
    const QString same = title(next++);
    log.Heard(QStringLiteral("Station 0"), url, same);
    print("refresh, title unchanged",
          timed(2000, [&](int) { log.Heard(QStringLiteral("Station 0"), url, same); }));
    print("first page (200 rows), no filter",
          timed(20, [&](int) { log.Find(QString(), INT64_MAX, 200); }));
    print("first page, \"remix\" (a tenth of the rows)",
          timed(20, [&](int) { log.Find(QStringLiteral("remix"), INT64_MAX, 200); }));
    print("first page, a word no row holds (every row read)",
          timed(20, [&](int) { log.Find(QStringLiteral("zzzz"), INT64_MAX, 200); }));
    return 0;
}
