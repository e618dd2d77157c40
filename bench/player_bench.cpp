// Measures the player program as a user runs it, under Qt's offscreen
// platform with SDL's dummy audio driver, everything on loopback:
//   1. start-up: from creating the process to the main window's first
//      expose event (median of several runs), with the update check off,
//      with a reachable update server (same and newer version), with one
//      that accepts and never answers, and with a port that refuses;
//   2. idle: the CPU the running player uses per 60 s, nothing playing;
//   3. playing a 128 kbps MP3 from a loopback radio server: the player's CPU
//      and peak RSS beside `mpv --no-video --ao=null` on the same stream,
//      both running at the same time.
// The player is the unchanged build/app/velotune, copied into a temporary
// folder so that the settings file beside it is the bench's own. It is
// watched and driven by player_probe (LD_PRELOAD), which reports the expose
// event and types the station address and clicks Play as a user would.
//
// VELOTUNE_BENCH_SECONDS: the idle and the playing time (default 60).
// VELOTUNE_BENCH_STARTS: start-up runs per case (default 7).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_process.h"
#include "bench/player_process.h"
#include "program/version.h"
#include "tests/support/loopback_server.h"
#include "tests/support/radio_server.h"

namespace {

using namespace benchsupport;
using namespace std::chrono_literals;

struct StartCase {
    std::string name;
    std::string settings;
};

void startUp(const PlayerInstall &install, int runs) {
    testsupport::HttpResponse same;
    same.body = kRunningVersion;
    testsupport::LoopbackServer sameServer(same);
    testsupport::HttpResponse newer;
    newer.body = "1.2.0";
    testsupport::LoopbackServer newerServer(newer);
    testsupport::LoopbackServer silentServer(
        [](const testsupport::HttpRequest &, testsupport::Connection &connection) {
            while (!connection.PeerClosed() && connection.Pause(50ms)) {
            }
        });
    const std::string refused =
        "http://127.0.0.1:" + std::to_string(benchsupport::FreeLoopbackPort()) + "/";

    const std::vector<StartCase> cases = {
        {"update check off (AutoUpdate=0)", SettingsFor(sameServer.Url(), false)},
        {"reachable server, same version", SettingsFor(sameServer.Url(), true)},
        {"reachable server, newer version", SettingsFor(newerServer.Url(), true)},
        {"server accepts, never answers", SettingsFor(silentServer.Url(), true)},
        {"port refuses the connection", SettingsFor(refused, true)},
    };

    std::printf("\n## Start-up: process created -> main window exposed (%d runs each)\n\n", runs);
    std::printf(
        "| case | median | min | max | first paint done (median) |\n|---|---|---|---|---|\n");
    // One run first, not counted: loads the player and Qt into the page cache.
    install.WriteSettings(cases[0].settings);
    {
        Player warm(install);
        warm.Reports().WaitFor("painted", 15s);
    }
    for (const StartCase &c : cases) {
        install.WriteSettings(c.settings);
        std::vector<double> shown;
        std::vector<double> painted;
        for (int run = 0; run < runs; ++run) {
            Player player(install);
            const auto exposed = player.Reports().WaitFor("shown", 15s);
            const auto done = player.Reports().WaitFor("painted", 5s);
            if (!exposed || !done) {
                std::printf("| %s | the window was not shown within 15 s | | | |\n",
                            c.name.c_str());
                break;
            }
            shown.push_back(MillisBetween(player.StartedNs(), TimeIn(*exposed)));
            painted.push_back(MillisBetween(player.StartedNs(), TimeIn(*done)));
        }
        if (shown.empty())
            continue;
        std::printf("| %s | %.0f ms | %.0f ms | %.0f ms | %.0f ms |\n", c.name.c_str(),
                    Median(shown), *std::min_element(shown.begin(), shown.end()),
                    *std::max_element(shown.begin(), shown.end()), Median(painted));
        std::fflush(stdout);
    }
}

void idle(const PlayerInstall &install, int seconds) {
    testsupport::HttpResponse same;
    same.body = kRunningVersion;
    testsupport::LoopbackServer server(same);
    install.WriteSettings(SettingsFor(server.Url(), true));
    Player player(install);
    if (!player.Reports().WaitFor("painted", 15s)) {
        std::printf("\nIdle: the window was not shown\n");
        return;
    }
    std::this_thread::sleep_for(2s); // start-up's work is done
    const auto before = CpuSeconds(player.Pid());
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const auto after = CpuSeconds(player.Pid());
    const auto rss = MemoryMiB(player.Pid(), "VmRSS");
    if (!before || !after || !rss) {
        std::printf("\nIdle: the player ended early\n");
        return;
    }
    std::printf("\n## Idle player (timer ticking, no stream), %d s\n\n", seconds);
    std::printf("| CPU per 60 s | CPU in all, start-up included | RSS |\n|---|---|---|\n");
    std::printf("| %.2f s | %.2f s | %.1f MiB |\n", (*after - *before) / seconds * 60.0, *after,
                *rss);
    std::fflush(stdout);
}

struct Usage {
    double cpuPer60s = 0.0;
    double cpuTotal = 0.0;
    double peakRssMiB = 0.0;
    bool ok = false;
};

void playing(const PlayerInstall &install, int seconds) {
    testsupport::HttpResponse same;
    same.body = kRunningVersion;
    testsupport::LoopbackServer updates(same);
    install.WriteSettings(SettingsFor(updates.Url(), true));

    testsupport::RadioServer radio;
    testsupport::RadioStream stream;
    stream.codec = testsupport::AudioCodec::Mp3;
    stream.bitrate_kbps = 128;
    stream.seconds_encoded = 30.0;
    stream.metaint_bytes = 16000; // as Icecast sends it
    stream.burst_bytes = 64 * 1024;
    const std::string url = radio.AddStream("/mp3_128k", stream);

    Player player(install, url);
    SpawnOptions mpvOptions;
    mpvOptions.argv = {"mpv", "--no-config", "--no-video", "--ao=null", "--no-terminal", url};
    const Spawned mpv = Spawn(mpvOptions);
    if (mpv.pid < 0) {
        std::printf("\nPlaying: mpv did not start (is it installed?)\n");
        return;
    }
    if (!player.Reports().WaitFor("played", 15s)) {
        std::printf("\nPlaying: the player's window or its Play button was not found\n");
        Stop(mpv.pid);
        return;
    }
    std::this_thread::sleep_for(3s); // both have connected and filled their buffers
    const auto playerBefore = CpuSeconds(player.Pid());
    const auto mpvBefore = CpuSeconds(mpv.pid);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const auto measure = [seconds](pid_t pid, std::optional<double> before) {
        Usage usage;
        const auto after = CpuSeconds(pid);
        const auto peak = MemoryMiB(pid, "VmHWM");
        if (!before || !after || !peak)
            return usage;
        usage.cpuPer60s = (*after - *before) / seconds * 60.0;
        usage.cpuTotal = *after;
        usage.peakRssMiB = *peak;
        usage.ok = true;
        return usage;
    };
    const Usage ours = measure(player.Pid(), playerBefore);
    const Usage theirs = measure(mpv.pid, mpvBefore);
    Stop(mpv.pid);
    const std::string labels = player.Reports().Last("labels");

    std::printf("\n## Playing a 128 kbps MP3 from loopback, %d s, both at once\n\n", seconds);
    std::printf("| program | CPU per 60 s | CPU in all, start-up included | peak RSS |\n"
                "|---|---|---|---|\n");
    const auto row = [](const char *name, const Usage &usage) {
        if (usage.ok)
            std::printf("| %s | %.2f s | %.2f s | %.1f MiB |\n", name, usage.cpuPer60s,
                        usage.cpuTotal, usage.peakRssMiB);
        else
            std::printf("| %s | ended early | | |\n", name);
    };
    row("Velotune Player", ours);
    row("mpv --no-video --ao=null", theirs);
    if (ours.ok && theirs.ok)
        std::printf("\nPlayer/mpv: CPU %.2f (target at most 0.5), peak RSS %.2f (target at most "
                    "1)\n",
                    ours.cpuPer60s / theirs.cpuPer60s, ours.peakRssMiB / theirs.peakRssMiB);
    std::printf("The player's labels at the end: %s\n",
                labels.empty() ? "(none reported)"
                               : labels.substr(labels.find(' ', 7) + 1).c_str());
    std::fflush(stdout);
}

} // namespace

int main() {
    const int seconds = BenchSeconds(60);
    const int runs = EnvCount("VELOTUNE_BENCH_STARTS", 7);
    try {
        const PlayerInstall install;
        startUp(install, runs);
        idle(install, seconds);
        playing(install, seconds);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "player_bench: %s\n", error.what());
        return 1;
    }
    return 0;
}
