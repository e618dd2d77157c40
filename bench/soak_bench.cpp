// Plays a loopback station in the player program for minutes, as a user
// leaves it playing, and watches the process: resident memory, open
// descriptors, threads, CPU and wake-ups over time.
//
// The station (tests/support/radio_server.*) is a 128 kbps MP3 on a clock
// of its own, as Icecast runs one: ICY metadata every second, a new title
// every 10 s, a 64 KB burst at each connection. Every few minutes the
// server cuts the player's connection (a network drop); the player connects
// again and, finding the audio it had in the new burst, plays on seamlessly.
// The player is the unchanged build/app/velotune with its main window open
// under Qt's offscreen platform and SDL's placeholder audio driver, so that
// it plays into the library's null output (bench/player_process.h); the
// probe presses Play and reports the labels every 30 s.
//
// A line every 30 s, then a summary: RSS growth after the first 5 minutes
// (after the first half of a shorter run), descriptors and threads at the
// start and the end, and the player's CPU per minute and wake-ups per
// second over the whole run, whole process and per thread. A wake-up is a
// context switch (voluntary or not, /proc/PID/task/TID/status): each time a
// thread left the processor, mostly to sleep until woken.
//
// VELOTUNE_SOAK_MINUTES     length of the run (default 5)
// VELOTUNE_SOAK_CUT_SECONDS time between connection cuts (default 180)
// VELOTUNE_SOAK_PLAYER      another build of the player to run instead of
//                           this one's (to compare two builds)

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_process.h"
#include "bench/player_process.h"
#include "tests/support/radio_server.h"

namespace {

using namespace benchsupport;
using namespace std::chrono_literals;

constexpr auto kLineEvery = 30s;
constexpr auto kSettle = 5s; // after Play: connected, buffers filled
constexpr int kRssBaselineMinutes = 5;
// The targets of a player left playing on a laptop's battery.
constexpr double kMaxWakeupsPerSecond = 25.0;
constexpr double kMaxCpuPerMinute = 0.20;

// One look at the player process.
struct Sample {
    double seconds = 0.0; // since the measured run began
    double rssMiB = 0.0;
    int descriptors = 0;
    int threads = 0;
    double cpuSeconds = 0.0;
    std::vector<ThreadSample> perThread;
};

std::optional<Sample> sample(pid_t pid, Clock::time_point begun) {
    Sample s;
    s.seconds = std::chrono::duration<double>(Clock::now() - begun).count();
    const auto rss = MemoryMiB(pid, "VmRSS");
    const auto descriptors = OpenDescriptors(pid);
    const auto cpu = CpuSeconds(pid);
    s.perThread = ThreadsOf(pid);
    if (!rss || !descriptors || !cpu || s.perThread.empty())
        return std::nullopt;
    s.rssMiB = *rss;
    s.descriptors = *descriptors;
    s.threads = static_cast<int>(s.perThread.size());
    s.cpuSeconds = *cpu;
    return s;
}

// Wake-ups between two samples: each thread's own count since the first,
// or since it started when it is new; threads that ended are not counted.
uint64_t wakeupsBetween(const Sample &from, const Sample &to) {
    uint64_t total = 0;
    for (const ThreadSample &now : to.perThread) {
        const auto before = std::find_if(from.perThread.begin(), from.perThread.end(),
                                         [&](const ThreadSample &t) { return t.tid == now.tid; });
        total += now.Switches() - (before != from.perThread.end() ? before->Switches() : 0);
    }
    return total;
}

std::string clockText(double seconds) {
    const long whole = std::lround(seconds);
    char text[32];
    std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
    return text;
}

// The song the probe last saw in the labels ("-" when none).
std::string shownTitle(ProbeReports &reports) {
    const std::string line = reports.Last("labels");
    const std::size_t at = line.find("Song ");
    return at == std::string::npos ? std::string("-") : line.substr(at, line.find('\'', at) - at);
}

int run() {
    const int minutes = EnvCount("VELOTUNE_SOAK_MINUTES", 5);
    const int cutEvery_s = EnvCount("VELOTUNE_SOAK_CUT_SECONDS", 180);
    const char *other = std::getenv("VELOTUNE_SOAK_PLAYER");
    const std::string playerPath =
        other != nullptr && *other != '\0' ? other : PlayerInstall::DefaultPlayerPath();

    testsupport::RadioServer radio;
    testsupport::RadioStream stream;
    stream.codec = testsupport::AudioCodec::Mp3;
    stream.bitrate_kbps = 128;
    stream.seconds_encoded = 30.0;
    stream.metaint_bytes = 16000; // a block a second at 128 kbps
    stream.blocks_per_title = 10;
    stream.titles = {"Soak Artist - Song 1", "Soak Artist - Song 2", "Soak Artist - Song 3",
                     "Soak Artist - Song 4", "Soak Artist - Song 5", "Soak Artist - Song 6"};
    stream.burst_bytes = 64 * 1024;
    stream.station_clock = true;
    const std::string url = radio.AddStream("/soak", stream);

    const PlayerInstall install(playerPath);
    install.WriteSettings(
        SettingsFor("http://127.0.0.1:" + std::to_string(FreeLoopbackPort()), false));
    Player player(install, url, {"VELOTUNE_PROBE_LABELS_MS=30000"});
    if (!player.Reports().WaitFor("played", 15s))
        throw std::runtime_error("the player's window or its Play button was not found");
    std::this_thread::sleep_for(kSettle);

    std::printf("# Soak: %s, %d min, a 128 kbps MP3 station, titles every 10 s, the connection "
                "cut every %d s\n\n",
                playerPath.c_str(), minutes, cutEvery_s);
    std::printf("| time | RSS | descriptors | threads | CPU per min | wake-ups/s | title shown "
                "|\n|---|---|---|---|---|---|---|\n");
    const auto begun = Clock::now();
    const auto first = sample(player.Pid(), begun);
    if (!first)
        throw std::runtime_error("the player ended before the run began");
    std::vector<Sample> samples{*first};
    const auto printLine = [&](const Sample &from, const Sample &to) {
        const double span = to.seconds - from.seconds;
        std::printf("| %s | %.1f MiB | %d | %d | %.3f s | %.1f | %s |\n",
                    clockText(to.seconds).c_str(), to.rssMiB, to.descriptors, to.threads,
                    span > 0 ? (to.cpuSeconds - from.cpuSeconds) / span * 60.0 : 0.0,
                    span > 0 ? static_cast<double>(wakeupsBetween(from, to)) / span : 0.0,
                    shownTitle(player.Reports()).c_str());
        std::fflush(stdout);
    };
    printLine(*first, *first);

    const auto end = begun + std::chrono::minutes(minutes);
    auto nextLine = begun + kLineEvery;
    auto nextCut = begun + std::chrono::seconds(cutEvery_s);
    int cuts = 0;
    while (Clock::now() < end) {
        const auto wake = std::min({nextLine, nextCut, end});
        std::this_thread::sleep_until(wake);
        // No cut at the very end: the player would have no time to come back.
        if (Clock::now() >= nextCut && nextCut < end) {
            radio.DropConnections("/soak");
            ++cuts;
            nextCut += std::chrono::seconds(cutEvery_s);
        }
        if (Clock::now() >= nextLine || Clock::now() >= end) {
            const auto now = sample(player.Pid(), begun);
            if (!now)
                throw std::runtime_error("the player ended during the run");
            printLine(samples.back(), *now);
            samples.push_back(*now);
            nextLine += kLineEvery;
        }
    }

    const Sample &last = samples.back();
    const double baselineAt = std::min(kRssBaselineMinutes * 60.0, last.seconds / 2.0);
    const Sample &baseline = *std::find_if(samples.begin(), samples.end(), [&](const Sample &s) {
        return s.seconds >= baselineAt - 1.0;
    });
    const double wakeups = static_cast<double>(wakeupsBetween(*first, last)) / last.seconds;
    const double cpu = (last.cpuSeconds - first->cpuSeconds) / last.seconds * 60.0;

    std::printf("\n## Summary\n\n| figure | value |\n|---|---|\n");
    std::printf("| RSS growth from %s to %s | %+.1f MiB (%.1f -> %.1f MiB; %.1f at %s) |\n",
                clockText(baseline.seconds).c_str(), clockText(last.seconds).c_str(),
                last.rssMiB - baseline.rssMiB, baseline.rssMiB, last.rssMiB, first->rssMiB,
                clockText(first->seconds).c_str());
    std::printf("| descriptors, start -> end | %d -> %d |\n", first->descriptors, last.descriptors);
    std::printf("| threads, start -> end | %d -> %d |\n", first->threads, last.threads);
    std::printf("| CPU per minute | %.3f s (target at most %.2f s with the null output: %s) |\n",
                cpu, kMaxCpuPerMinute, cpu <= kMaxCpuPerMinute ? "met" : "NOT met");
    std::printf("| wake-ups per second | %.1f (target at most %.0f: %s) |\n", wakeups,
                kMaxWakeupsPerSecond, wakeups <= kMaxWakeupsPerSecond ? "met" : "NOT met");
    std::printf("| connection cuts, connections made | %d, %zu |\n", cuts,
                radio.RequestTimes("/soak").size());

    // Per thread, over the whole run, the busiest first; threads that
    // started during it count from their start.
    struct Usage {
        std::string name;
        double voluntary = 0.0; // per second
        double involuntary = 0.0;
        double cpuPerMinute = 0.0;
    };
    std::vector<Usage> perThread;
    perThread.reserve(last.perThread.size());
    for (const ThreadSample &t : last.perThread) {
        ThreadSample start;
        const auto before = std::find_if(first->perThread.begin(), first->perThread.end(),
                                         [&](const ThreadSample &f) { return f.tid == t.tid; });
        if (before != first->perThread.end())
            start = *before;
        perThread.push_back({t.name + " (" + std::to_string(t.tid) + ")",
                             static_cast<double>(t.voluntary - start.voluntary) / last.seconds,
                             static_cast<double>(t.involuntary - start.involuntary) / last.seconds,
                             (t.cpuSeconds - start.cpuSeconds) / last.seconds * 60.0});
    }
    std::sort(perThread.begin(), perThread.end(), [](const Usage &a, const Usage &b) {
        return a.voluntary + a.involuntary > b.voluntary + b.involuntary;
    });
    std::printf("\n## Per thread\n\n| thread | wake-ups/s: voluntary + involuntary | CPU per min "
                "|\n|---|---|---|\n");
    for (const Usage &u : perThread)
        std::printf("| %s | %.2f + %.2f | %.3f s |\n", u.name.c_str(), u.voluntary, u.involuntary,
                    u.cpuPerMinute);
    std::fflush(stdout);
    return 0;
}

} // namespace

int main() {
    try {
        return run();
    } catch (const std::exception &error) {
        std::fprintf(stderr, "soak_bench: %s\n", error.what());
        return 1;
    }
}
