// The CPU of sending to Icecast, on loopback: Debian's icecast2 (started by
// the tests' helper, its own configuration in a temporary folder), and one
// after the other, in one run, for the same time each:
//   - the streaming output with the Icecast source alone (no local
//     listeners), the tests' 440 Hz tone at 48 kHz stereo as its capture,
//     sending MP3 at 128 kbps, then Ogg Opus at 96 kbps; its CPU is this
//     process's, and includes the capture's tone and the encoder of the
//     format sent (with no local listener, the output runs no other);
//   - Debian's ffmpeg sending the same tone (lavfi sine, 48 kHz stereo) as
//     MP3 at 128 kbps (`-f mp3 icecast://...`), then Opus at 96 kbps
//     (`-f ogg`, libopus), its CPU from /proc.
// Each run checks afterwards that a client decodes the mount. VELOTUNE_BENCH_SECONDS: the
// measured time of each (default 20).

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <sys/resource.h>

#include "bench/bench_process.h"
#include "broadcast/streamed_out.h"
#include "tests/broadcast/icecast_server.h"
#include "tests/broadcast/stream_client.h"
#include "tests/broadcast/tone_source.h"

namespace {

using namespace std::chrono_literals;

constexpr const char *kPassword = "bench-source";
constexpr auto kSettle = 3s;

double ProcessCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval &t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Whether a client decodes half a second of the mount.
bool Served(const broadcasttest::IcecastServer &server, const std::string &mount, bool opus) {
    return broadcasttest::DecodeStream(server.Url(mount), 0.5, 10s, opus ? "ogg" : "mp3")
        .error.empty();
}

struct Figure {
    std::string what;
    std::optional<double> cpu_seconds; // nullopt: the mount was not served
};

Figure Ours(const broadcasttest::IcecastServer &server, broadcast::IcecastFormat format,
            uint32_t kbps, int seconds) {
    const bool opus = format == broadcast::IcecastFormat::OggOpus;
    Figure figure{std::string("streaming output, ") + (opus ? "Ogg Opus " : "MP3 ") +
                      std::to_string(kbps) + " kbps",
                  std::nullopt};
    broadcast::TDXAudioIn input(std::make_unique<broadcasttest::ToneSource>(440.0));
    broadcast::TWMStreamedOut out;
    out.Input = &input;
    out.DesiredBitrate = kbps;
    out.SendToIcecast = true;
    out.ServeLocally = false;
    out.Icecast.host = "127.0.0.1";
    out.Icecast.port = server.Port();
    out.Icecast.mount = opus ? "/ours.opus" : "/ours.mp3";
    out.Icecast.password = kPassword;
    out.Icecast.name = "Bench";
    out.Icecast.format = format;
    out.Start();
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (out.Status().icecast.rfind("Icecast: sending", 0) != 0 &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    if (out.Status().icecast.rfind("Icecast: sending", 0) != 0) {
        std::printf("%s: %s\n", figure.what.c_str(), out.Status().icecast.c_str());
        return figure;
    }
    std::this_thread::sleep_for(kSettle);
    const double before = ProcessCpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double after = ProcessCpuSeconds();
    if (Served(server, out.Icecast.mount, opus))
        figure.cpu_seconds = after - before;
    out.Stop();
    return figure;
}

Figure Ffmpeg(const broadcasttest::IcecastServer &server, bool opus, uint32_t kbps, int seconds) {
    Figure figure{std::string("ffmpeg, ") + (opus ? "Ogg Opus " : "MP3 ") + std::to_string(kbps) +
                      " kbps",
                  std::nullopt};
    const std::string mount = opus ? "/ffmpeg.opus" : "/ffmpeg.mp3";
    benchsupport::SpawnOptions options;
    options.argv = {"ffmpeg",
                    "-nostdin",
                    "-loglevel",
                    "error",
                    "-re",
                    "-f",
                    "lavfi",
                    "-i",
                    "sine=frequency=440:sample_rate=48000",
                    "-ac",
                    "2",
                    "-c:a",
                    opus ? "libopus" : "libmp3lame",
                    "-b:a",
                    std::to_string(kbps) + "k",
                    "-content_type",
                    opus ? "audio/ogg" : "audio/mpeg",
                    "-f",
                    opus ? "ogg" : "mp3",
                    "icecast://source:" + std::string(kPassword) +
                        "@127.0.0.1:" + std::to_string(server.Port()) + mount};
    const benchsupport::Spawned ffmpeg = benchsupport::Spawn(options);
    if (ffmpeg.pid < 0)
        return figure;
    std::this_thread::sleep_for(kSettle);
    const std::optional<double> before = benchsupport::CpuSeconds(ffmpeg.pid);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const std::optional<double> after = benchsupport::CpuSeconds(ffmpeg.pid);
    if (before && after && Served(server, mount, opus))
        figure.cpu_seconds = *after - *before;
    benchsupport::Stop(ffmpeg.pid);
    return figure;
}

} // namespace

int main() {
    const int seconds = benchsupport::BenchSeconds(20);
    broadcasttest::IcecastServer server(kPassword, broadcasttest::IcecastServer::Front::None);
    if (!server.Start()) {
        std::printf("Icecast did not start (is icecast2 installed?)\n");
        return 1;
    }
    const Figure figures[] = {
        Ours(server, broadcast::IcecastFormat::Mp3, 128, seconds),
        Ffmpeg(server, false, 128, seconds),
        Ours(server, broadcast::IcecastFormat::OggOpus, 96, seconds),
        Ffmpeg(server, true, 96, seconds),
    };
    std::printf("\n%d s each, after %lld s to settle\n\n| source | CPU | CPU per second of "
                "audio |\n|---|---|---|\n",
                seconds, static_cast<long long>(kSettle.count()));
    for (const Figure &figure : figures) {
        if (figure.cpu_seconds)
            std::printf("| %s | %.2f s | %.2f %% |\n", figure.what.c_str(), *figure.cpu_seconds,
                        100.0 * *figure.cpu_seconds / seconds);
        else
            std::printf("| %s | not measured: the mount was not served | |\n", figure.what.c_str());
    }
    return 0;
}
