// Measures the output to the desktop's sound server as a listener meets it,
// side by side with ffmpeg playing the same station into the same server in
// the same run. A private PulseAudio server (Debian's `pulseaudio`) gets one
// null sink per player; a loopback radio server sends a 440 Hz tone as a
// 128 kbps MP3 station. The library plays it alone in a process of its own
// (this program started again with `--play`, on the default device);
// `ffmpeg -f pulse` plays it beside. Each sink's monitor is recorded; for
// VELOTUNE_BENCH_SECONDS (default 60) two busy processes keep both cores
// busy. Reported per player:
//   - sound: from the open call (ffmpeg: from starting it) to the tone's
//     first sound in the recording;
//   - gaps: runs of the recording quieter than -40 dBFS longer than 10 ms,
//     their count, longest and total (the time playback fell behind live);
//   - on a quiet machine before that, as long: wake-ups per second of the
//     whole process (context switches of all its threads) and its CPU per
//     minute, and the library's threads one by one;
//   - for the library, the time from a volume change (every 3 s it toggles
//     between full and a quarter) to its level in the recording.
// The library plays twice: on the sound server's own output (the default
// device) and, as before it had one, through SDL's driver for the server.
// Figures and their reading: bench/README.md.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "audio/audio.h"
#include "bench/bench_process.h"
#include "tests/support/radio_server.h"
#include "tests/support/sound_server.h"

namespace {

using namespace benchsupport;
using namespace std::chrono_literals;

constexpr int kRateHz = testsupport::kSoundServerRateHz;
constexpr double kGapLevel = 0.01;     // -40 dBFS
constexpr double kGapMs = 10.0;        // shorter dips are not gaps
constexpr double kLevelWindowMs = 2.0; // the recordings' level resolution
constexpr auto kVolumeEvery = 3s;      // the library's volume toggles
constexpr float kLowVolume = 0.25f;

// --play URL SECONDS [DEVICE]: the library on the default device, or on the
// device SDL lists whose name holds DEVICE; prints one line per volume
// change, "volume LEVEL NS", NS on the steady clock.
int playChild(const char *url, int seconds, const char *device_name) {
    int device = BASS_DEVICE_DEFAULT_OUTPUT;
    DeviceInfo info{};
    for (uint32_t d = 2; device_name != nullptr && BASS_GetDeviceInfo(d, &info); ++d) {
        if (std::strstr(info.name, device_name) != nullptr)
            device = static_cast<int>(d);
    }
    if (!BASS_Init(device, 44100, 0, nullptr, nullptr))
        return 2;
    BASS_GetDeviceInfo(device < 0 ? 1 : static_cast<uint32_t>(device), &info);
    std::printf("driver %s\nopen %lld\n", info.driver, NanosOf(Clock::now()));
    const uint32_t channel = BASS_StreamCreateURL(url, 0, 0, nullptr, nullptr);
    if (channel == 0 || !BASS_ChannelPlay(channel, false))
        return 3;
    std::fflush(stdout);
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    bool low = false;
    std::this_thread::sleep_for(2s);
    while (Clock::now() + kVolumeEvery < end) {
        std::this_thread::sleep_for(kVolumeEvery);
        low = !low;
        const float level = low ? kLowVolume : 1.0f;
        const long long at = NanosOf(Clock::now());
        BASS_ChannelSetAttribute(channel, BASS_ATTRIB_VOL, level);
        std::printf("volume %g %lld\n", static_cast<double>(level), at);
        std::fflush(stdout);
    }
    std::this_thread::sleep_until(end);
    BASS_StreamFree(channel);
    return 0;
}

// Peak level per kLevelWindowMs window.
std::vector<double> levels(const std::vector<float> &samples) {
    const auto window = static_cast<std::size_t>(kRateHz * kLevelWindowMs / 1000.0);
    std::vector<double> out;
    for (std::size_t at = 0; at + window <= samples.size(); at += window) {
        double peak = 0.0;
        for (std::size_t i = at; i < at + window; ++i)
            peak = std::max(peak, static_cast<double>(std::abs(samples[i])));
        out.push_back(peak);
    }
    return out;
}

struct Gaps {
    int count = 0;
    double longestMs = 0.0;
    double totalMs = 0.0;
};

// Gaps between `fromNs` and `toNs` of a recording that starts at `firstNs`.
Gaps gapsOf(const std::vector<double> &level, long long firstNs, long long fromNs, long long toNs) {
    Gaps gaps;
    const auto index = [&](long long ns) {
        return static_cast<std::size_t>(
            std::clamp<double>(static_cast<double>(ns - firstNs) / 1e6 / kLevelWindowMs, 0.0,
                               static_cast<double>(level.size())));
    };
    std::size_t run = 0;
    const auto close = [&] {
        const double ms = static_cast<double>(run) * kLevelWindowMs;
        if (ms > kGapMs) {
            ++gaps.count;
            gaps.longestMs = std::max(gaps.longestMs, ms);
            gaps.totalMs += ms;
        }
        run = 0;
    };
    for (std::size_t i = index(fromNs); i < index(toNs); ++i) {
        if (level[i] < kGapLevel)
            ++run;
        else
            close();
    }
    close();
    return gaps;
}

// Context switches of every thread of `pid`, by thread name.
std::map<std::string, long long> switchesByThread(pid_t pid) {
    std::map<std::string, long long> out;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    for (const auto &task : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream status(task.path() / "status");
        std::string line, name;
        long long count = 0;
        while (std::getline(status, line)) {
            if (line.rfind("Name:", 0) == 0)
                name = line.substr(line.find_first_not_of(" \t", 5));
            else if (line.find("ctxt_switches:") != std::string::npos)
                count += std::stoll(line.substr(line.find(':') + 1));
        }
        out[name] += count;
    }
    return out;
}

long long total(const std::map<std::string, long long> &counts) {
    long long sum = 0;
    for (const auto &[name, count] : counts)
        sum += count;
    return sum;
}

// A process that keeps one core busy until stopped.
pid_t busyLoop() {
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        volatile unsigned long spin = 0;
        for (;;)
            spin = spin + 1;
    }
    return pid;
}

struct Watched {
    std::string name;
    pid_t pid;
    long long startedNs = 0; // when the process was created
    std::map<std::string, long long> switchesBefore, switchesAfter;
    double cpuBefore = 0.0, cpuAfter = 0.0;
};

std::string selfPath() {
    return std::filesystem::read_symlink("/proc/self/exe").string();
}

// The library's volume changes made between `from_ns` and `to_ns`, from its
// log: from each call to the recording's level reaching halfway between the
// old and the new.
std::vector<double> volumeDelays(const std::string &log_path, const std::vector<double> &level,
                                 long long first_ns, long long from_ns, long long to_ns) {
    std::ifstream log(log_path);
    std::string word;
    std::vector<double> delays;
    while (log >> word) {
        if (word != "volume")
            continue;
        double target = 0.0;
        long long at = 0;
        log >> target >> at;
        if (at < from_ns || at >= to_ns)
            continue;
        const double old = target == 1.0 ? static_cast<double>(kLowVolume) : 1.0;
        const double halfway = (old + target) / 2.0 * testsupport::kToneAmplitude;
        const double atMs = static_cast<double>(at - first_ns) / 1e6;
        for (auto i = static_cast<std::size_t>(std::max(0.0, atMs / kLevelWindowMs));
             i < level.size(); ++i) {
            if ((target < old) == (level[i] < halfway)) {
                delays.push_back(static_cast<double>(i) * kLevelWindowMs - atMs);
                break;
            }
        }
    }
    return delays;
}

// The number after the first `word` in the log at `path`.
std::optional<long long> logged(const std::string &path, const std::string &word) {
    std::ifstream log(path);
    std::string seen;
    while (log >> seen) {
        long long value = 0;
        if (seen == word && log >> value)
            return value;
    }
    return std::nullopt;
}

// From `from_ns` to the first level window of the tone at half its level.
double firstSoundMs(const std::vector<double> &level, long long first_ns, long long from_ns) {
    for (std::size_t i = 0; i < level.size(); ++i) {
        if (level[i] > testsupport::kToneAmplitude / 2)
            return static_cast<double>(first_ns - from_ns) / 1e6 +
                   static_cast<double>(i) * kLevelWindowMs;
    }
    return -1.0;
}

int runBench() {
    const int seconds = BenchSeconds(60);
    TempFolder folder("output-bench");
    testsupport::SoundServer sound(
        {testsupport::SinkSpec{"velotune", ""}, {"peer", ""}, {"sdl", "SdlSink"}});
    if (!sound.Start()) {
        std::fprintf(stderr, "output_bench: no PulseAudio server\n%s", sound.Diagnosis().c_str());
        return 1;
    }
    const std::string server = sound.Address();

    testsupport::RadioServer radio;
    testsupport::RadioStream station;
    // Longer than the run: the encoder's silence where the clip joins its
    // start again would count as a gap.
    station.seconds_encoded = 2.0 * seconds + 30.0;
    station.station_clock = true;
    station.burst_bytes = 65536;
    const std::string url = radio.AddStream("/tone.mp3", station);

    // One sink a player, each recorded.
    struct Player {
        const char *name;
        const char *sink;
        SpawnOptions options;
        std::unique_ptr<testsupport::SinkRecorder> recorder;
        Watched watched;
    };
    const std::string duration = std::to_string(2 * seconds + 6);
    Player players[] = {
        {"velotune", "velotune", {}, nullptr, {}},
        {"velotune on SDL", "sdl", {}, nullptr, {}},
        {"ffmpeg", "peer", {}, nullptr, {}},
    };
    players[0].options.argv = {selfPath(), "--play", url, duration};
    players[0].options.extra_env = {"PULSE_SERVER=" + server, "PULSE_SINK=velotune"};
    // The library's output before the sound server's own: SDL on the server.
    players[1].options.argv = {selfPath(), "--play", url, duration, "SdlSink"};
    players[1].options.extra_env = {"PULSE_SERVER=" + server, "VELOTUNE_AUDIO_OUTPUT=sdl"};
    players[2].options.argv = {"ffmpeg", "-nostdin", "-loglevel", "error", "-i",   url,
                               "-f",     "pulse",    "-device",   "peer",  "radio"};
    players[2].options.extra_env = {"PULSE_SERVER=" + server};
    for (Player &player : players) {
        player.recorder = std::make_unique<testsupport::SinkRecorder>(server, player.sink);
        player.options.output_path = folder.Path() + "/" + player.sink + ".log";
        const Spawned spawned = Spawn(player.options);
        player.watched.pid = spawned.pid;
        player.watched.startedNs = NanosOf(spawned.started);
    }

    std::this_thread::sleep_for(4s); // all playing, past their starts
    // First the costs on a quiet machine, then the gaps on a busy one.
    const long long quietNs = NanosOf(Clock::now());
    for (Player &player : players) {
        player.watched.switchesBefore = switchesByThread(player.watched.pid);
        player.watched.cpuBefore = CpuSeconds(player.watched.pid).value_or(0.0);
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    for (Player &player : players) {
        player.watched.switchesAfter = switchesByThread(player.watched.pid);
        player.watched.cpuAfter = CpuSeconds(player.watched.pid).value_or(0.0);
    }
    const long long fromNs = NanosOf(Clock::now());
    const pid_t busy[] = {busyLoop(), busyLoop()};
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const long long toNs = NanosOf(Clock::now());
    for (const pid_t pid : busy) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    std::this_thread::sleep_for(1s);
    for (const Player &player : players)
        Stop(player.watched.pid);

    std::printf("MP3 128 kbps 440 Hz into a private PulseAudio server: %d s on a quiet machine "
                "(wake-ups, CPU), then %d s with two busy processes (gaps, volume)\n\n",
                seconds, seconds);
    std::printf("%-16s %9s %5s %11s %9s %11s %14s %13s %13s\n", "player", "sound ms", "gaps",
                "longest ms", "total ms", "wake-ups/s", "CPU s per min", "volume quiet",
                "volume busy");
    const double span = static_cast<double>(fromNs - quietNs) / 1e9;
    for (const Player &player : players) {
        const long long firstNs = player.recorder->FirstSampleNs();
        const std::vector<double> level = levels(player.recorder->Samples());
        const Gaps gaps = gapsOf(level, firstNs, fromNs, toNs);
        // Median and longest, in ms.
        const auto volume = [&](long long from_ns, long long to_ns) {
            const std::vector<double> delays =
                volumeDelays(player.options.output_path, level, firstNs, from_ns, to_ns);
            char text[32] = "-";
            if (!delays.empty())
                std::snprintf(text, sizeof text, "%.0f (%.0f)", Median(delays),
                              *std::max_element(delays.begin(), delays.end()));
            return std::string(text);
        };
        const Watched &w = player.watched;
        const long long openNs = logged(player.options.output_path, "open").value_or(w.startedNs);
        std::printf("%-16s %9.0f %5d %11.0f %9.0f %11.1f %14.3f %13s %13s\n", player.name,
                    firstSoundMs(level, firstNs, openNs), gaps.count, gaps.longestMs, gaps.totalMs,
                    static_cast<double>(total(w.switchesAfter) - total(w.switchesBefore)) / span,
                    (w.cpuAfter - w.cpuBefore) / span * 60.0, volume(quietNs, fromNs).c_str(),
                    volume(fromNs, toNs).c_str());
    }
    std::printf("\nvelotune's threads, wake-ups per second:\n");
    const Watched &ours = players[0].watched;
    for (const auto &[name, count] : ours.switchesAfter) {
        const auto before = ours.switchesBefore.find(name);
        const long long start = before != ours.switchesBefore.end() ? before->second : 0;
        std::printf("  %-16s %8.1f\n", name.c_str(), static_cast<double>(count - start) / span);
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc >= 4 && std::strcmp(argv[1], "--play") == 0)
        return playChild(argv[2], std::atoi(argv[3]), argc > 4 ? argv[4] : nullptr);
    return runBench();
}
