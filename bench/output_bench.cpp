// Measures the output to the desktop's sound server as a listener meets it,
// side by side with ffmpeg playing the same station into the same server in
// the same run. A private PulseAudio server (Debian's `pulseaudio`) gets one
// null sink per player; a loopback radio server sends a 440 Hz tone as a
// 128 kbps MP3 station. The library plays it alone in a process of its own
// (this program started again with `--play`, on the default device);
// `ffmpeg -f pulse` plays it beside. Each sink's monitor is recorded; for
// VELOTUNE_BENCH_SECONDS (default 60) two busy processes keep both cores
// busy. Reported per player:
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

#include <pulse/error.h>
#include <pulse/simple.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "audio/audio.h"
#include "bench/bench_process.h"
#include "tests/support/radio_server.h"

namespace {

using namespace benchsupport;
using namespace std::chrono_literals;

constexpr int kRateHz = 44100;
constexpr double kGapLevel = 0.01;     // -40 dBFS
constexpr double kGapMs = 10.0;        // shorter dips are not gaps
constexpr double kLevelWindowMs = 2.0; // the recordings' level resolution
constexpr auto kVolumeEvery = 3s;      // the library's volume toggles
constexpr float kLowVolume = 0.25f;

long long monotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1'000'000'000LL + now.tv_nsec;
}

// --play URL SECONDS [DEVICE]: the library on the default device, or on the
// device SDL lists whose name holds DEVICE; prints one line per volume
// change, "volume LEVEL NS", NS on CLOCK_MONOTONIC.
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
    std::printf("driver %s\n", info.driver);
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
        const long long at = monotonicNs();
        BASS_ChannelSetAttribute(channel, BASS_ATTRIB_VOL, level);
        std::printf("volume %g %lld\n", static_cast<double>(level), at);
        std::fflush(stdout);
    }
    std::this_thread::sleep_until(end);
    BASS_StreamFree(channel);
    return 0;
}

// Records a sink's monitor, left channel, each read stamped with the
// monotonic time its last frame was captured.
class Recorder {
public:
    Recorder(const std::string &server, const std::string &source) {
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRateHz, 2};
        pa_buffer_attr attributes{};
        attributes.maxlength = static_cast<uint32_t>(-1);
        attributes.fragsize = kRateHz / 200 * 8; // 5 ms
        int error = 0;
        simple_ = pa_simple_new(server.c_str(), "output_bench", PA_STREAM_RECORD, source.c_str(),
                                "monitor", &spec, nullptr, &attributes, &error);
        if (simple_ == nullptr)
            throw std::runtime_error("cannot record " + source + ": " + pa_strerror(error));
        thread_ = std::thread([this] { run(); });
    }
    ~Recorder() {
        stop_ = true;
        thread_.join();
        pa_simple_free(simple_);
    }
    Recorder(const Recorder &) = delete;
    Recorder &operator=(const Recorder &) = delete;

    // The samples and the time of the first one.
    std::pair<std::vector<float>, long long> Take() {
        std::lock_guard lock(mutex_);
        std::vector<double> starts(starts_.begin(), starts_.end());
        return {samples_, static_cast<long long>(Median(starts))};
    }

private:
    void run() {
        std::vector<float> block(kRateHz / 200 * 2);
        while (!stop_) {
            int error = 0;
            if (pa_simple_read(simple_, block.data(), block.size() * sizeof(float), &error) < 0)
                return;
            const long long now = monotonicNs();
            const pa_usec_t latency = pa_simple_get_latency(simple_, &error);
            std::lock_guard lock(mutex_);
            // Where the first sample lies in time, by this read: the
            // median of all reads evens out those that came late.
            const auto frames =
                static_cast<long long>(samples_.size()) + static_cast<long long>(block.size() / 2);
            const long long latencyNs = static_cast<long long>(latency) * 1000;
            starts_.push_back(now - latencyNs - frames * 1'000'000'000LL / kRateHz);
            for (std::size_t i = 0; i < block.size(); i += 2)
                samples_.push_back(block[i]);
        }
    }

    pa_simple *simple_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<float> samples_;
    std::vector<long long> starts_;
};

// Plays silence into a sink with 20 ms of latency, as a sound card's other
// streams do: an idle null sink would otherwise run at its largest latency
// and hand its monitor audio long before it counts as played.
class LowLatency {
public:
    LowLatency(const std::string &server, const std::string &sink) {
        const pa_sample_spec spec{PA_SAMPLE_S16LE, kRateHz, 2};
        pa_buffer_attr attributes{};
        attributes.maxlength = static_cast<uint32_t>(-1);
        attributes.tlength = kRateHz / 50 * 4;
        attributes.prebuf = static_cast<uint32_t>(-1);
        attributes.minreq = static_cast<uint32_t>(-1);
        simple_ =
            pa_simple_new(server.c_str(), "output_bench", PA_STREAM_PLAYBACK, sink.c_str(),
                          "keep the sink's latency low", &spec, nullptr, &attributes, nullptr);
        if (simple_ == nullptr)
            throw std::runtime_error("cannot play into " + sink);
        thread_ = std::thread([this] {
            const std::vector<int16_t> silence(kRateHz / 200 * 2, 0);
            while (!stop_ && pa_simple_write(simple_, silence.data(),
                                             silence.size() * sizeof(int16_t), nullptr) == 0) {
            }
        });
    }
    ~LowLatency() {
        stop_ = true;
        thread_.join();
        pa_simple_free(simple_);
    }
    LowLatency(const LowLatency &) = delete;
    LowLatency &operator=(const LowLatency &) = delete;

private:
    pa_simple *simple_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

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
    std::map<std::string, long long> switchesBefore, switchesAfter;
    double cpuBefore = 0.0, cpuAfter = 0.0;
};

std::string selfPath() {
    return std::filesystem::read_symlink("/proc/self/exe").string();
}

bool waitForServer(const std::string &server) {
    for (int i = 0; i < 100; ++i) {
        const pa_sample_spec spec{PA_SAMPLE_S16LE, 44100, 2};
        if (pa_simple *probe =
                pa_simple_new(server.c_str(), "probe", PA_STREAM_RECORD, "velotune.monitor",
                              "probe", &spec, nullptr, nullptr, nullptr)) {
            pa_simple_free(probe);
            return true;
        }
        std::this_thread::sleep_for(100ms);
    }
    return false;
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

int runBench() {
    const int seconds = BenchSeconds(60);
    TempFolder folder("output-bench");
    const std::string socket = folder.Path() + "/native";
    const std::string server = "unix:" + socket;
    {
        std::ofstream config(folder.Path() + "/default.pa");
        config << "load-module module-native-protocol-unix socket=" << socket
               << " auth-anonymous=1\n"
               << "load-module module-null-sink sink_name=velotune rate=44100\n"
               << "load-module module-null-sink sink_name=peer rate=44100\n"
               << "load-module module-null-sink sink_name=sdl rate=44100 "
                  "sink_properties=device.description=SdlSink\n";
    }
    SpawnOptions pulse;
    pulse.argv = {"pulseaudio",
                  "--system=false",
                  "--daemonize=no",
                  "--use-pid-file=no",
                  "--exit-idle-time=-1",
                  "--realtime=no",
                  "--high-priority=no",
                  "-n",
                  "-F",
                  folder.Path() + "/default.pa"};
    pulse.extra_env = {"HOME=" + folder.Path(), "XDG_RUNTIME_DIR=" + folder.Path(),
                       "XDG_CONFIG_HOME=" + folder.Path()};
    pulse.output_path = folder.Path() + "/pulseaudio.log";
    const Spawned sound = Spawn(pulse);
    if (sound.pid < 0 || !waitForServer(server)) {
        std::fprintf(stderr, "output_bench: no PulseAudio server (see %s)\n",
                     pulse.output_path.c_str());
        return 1;
    }

    testsupport::RadioServer radio;
    testsupport::RadioStream station;
    // Longer than the run: the encoder's silence where the clip joins its
    // start again would count as a gap.
    station.seconds_encoded = 2.0 * seconds + 30.0;
    station.station_clock = true;
    station.burst_bytes = 65536;
    const std::string url = radio.AddStream("/tone.mp3", station);

    // One sink a player, each kept at a low latency and recorded.
    struct Player {
        const char *name;
        const char *sink;
        SpawnOptions options;
        std::unique_ptr<LowLatency> keeper;
        std::unique_ptr<Recorder> recorder;
        Watched watched;
    };
    const std::string duration = std::to_string(2 * seconds + 6);
    Player players[] = {
        {"velotune", "velotune", {}, nullptr, nullptr, {}},
        {"velotune on SDL", "sdl", {}, nullptr, nullptr, {}},
        {"ffmpeg", "peer", {}, nullptr, nullptr, {}},
    };
    players[0].options.argv = {selfPath(), "--play", url, duration};
    players[0].options.extra_env = {"PULSE_SERVER=" + server, "PULSE_SINK=velotune"};
    // The library's output before the sound server's own: SDL on the server.
    players[1].options.argv = {selfPath(), "--play", url, duration, "SdlSink"};
    players[1].options.extra_env = {"PULSE_SERVER=" + server};
    players[2].options.argv = {"ffmpeg", "-nostdin", "-loglevel", "error", "-i",   url,
                               "-f",     "pulse",    "-device",   "peer",  "radio"};
    players[2].options.extra_env = {"PULSE_SERVER=" + server};
    for (Player &player : players) {
        player.keeper = std::make_unique<LowLatency>(server, player.sink);
        player.recorder = std::make_unique<Recorder>(server, std::string(player.sink) + ".monitor");
        player.options.output_path = folder.Path() + "/" + player.sink + ".log";
        player.watched.pid = Spawn(player.options).pid;
    }

    std::this_thread::sleep_for(4s); // all playing, past their starts
    // First the costs on a quiet machine, then the gaps on a busy one.
    const long long quietNs = monotonicNs();
    for (Player &player : players) {
        player.watched.switchesBefore = switchesByThread(player.watched.pid);
        player.watched.cpuBefore = CpuSeconds(player.watched.pid).value_or(0.0);
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    for (Player &player : players) {
        player.watched.switchesAfter = switchesByThread(player.watched.pid);
        player.watched.cpuAfter = CpuSeconds(player.watched.pid).value_or(0.0);
    }
    const long long fromNs = monotonicNs();
    const pid_t busy[] = {busyLoop(), busyLoop()};
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const long long toNs = monotonicNs();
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
    std::printf("%-16s %5s %11s %9s %11s %14s %13s %13s\n", "player", "gaps", "longest ms",
                "total ms", "wake-ups/s", "CPU s per min", "volume quiet", "volume busy");
    const double span = static_cast<double>(fromNs - quietNs) / 1e9;
    for (const Player &player : players) {
        const auto recorded = player.recorder->Take();
        const long long firstNs = recorded.second;
        const std::vector<double> level = levels(recorded.first);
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
        std::printf("%-16s %5d %11.0f %9.0f %11.1f %14.3f %13s %13s\n", player.name, gaps.count,
                    gaps.longestMs, gaps.totalMs,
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
    Stop(sound.pid);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc >= 4 && std::strcmp(argv[1], "--play") == 0)
        return playChild(argv[2], std::atoi(argv[3]), argc > 4 ? argv[4] : nullptr);
    return runBench();
}
