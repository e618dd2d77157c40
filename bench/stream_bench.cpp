// Measures the audio library against Debian's ffmpeg on the same loopback
// radio streams (128 kbps MP3, 64 kbps AAC, 96 kbps Ogg Opus, 128 kbps Ogg
// Vorbis, paced at their bitrate) and a live HLS station (128 kbps AAC in 6 s
// ADTS segments):
//   - time from the open call to the first decoded audio, and from the
//     server's first audio byte (HLS: the first segment sent in full) to it;
//   - CPU seconds per 60 s of playback (the library on the null device,
//     ffmpeg decoding to `-f null`);
//   - peak RSS;
//   - the CPU that five equalizer bands and a WAV recording add to playing
//     the MP3 stream, runs with and without them side by side.
// Each player runs as a child process (the library in this same program,
// started with --play), so its CPU time and peak RSS are its own; the
// server stays in this process. Also: how long BASS_StreamFree takes while
// the server stalls.
//
// VELOTUNE_BENCH_SECONDS sets the playback time of each run (default 20).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "audio/audio.h"
#include "bench/bench_process.h"
#include "tests/support/hls_server.h"
#include "tests/support/radio_server.h"

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::AudioCodec;
using testsupport::RadioServer;
using testsupport::RadioStream;

int playSeconds() {
    return benchsupport::BenchSeconds(20);
}

int64_t nanosOf(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

struct ChildRun {
    std::string output;                           // its standard output
    std::optional<Clock::time_point> firstOutput; // when its first byte came
    double cpuSeconds = 0.0;
    double peakRssMiB = 0.0;
    bool ok = false;
};

// Runs `argv`, collecting its standard output; stderr goes to /dev/null.
ChildRun runChild(const std::vector<std::string> &argv) {
    ChildRun run;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char *> args;
    args.reserve(argv.size() + 1);
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        return run;
    }
    char buffer[65536];
    ssize_t n = 0;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0) {
        if (!run.firstOutput)
            run.firstOutput = Clock::now();
        if (run.output.size() < 4096)
            run.output.append(buffer, static_cast<std::size_t>(n));
    }
    close(out[0]);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    run.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    run.peakRssMiB = static_cast<double>(usage.ru_maxrss) / 1024.0; // KiB
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

std::string selfPath() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : "stream_bench";
}

// The equalizer window's five bands (80 Hz to 12 kHz, two octaves each) with
// its sliders moved to boost by 3 to 15 dB, and a WAV recording to `path`.
bool addEqualizerAndRecording(uint32_t channel, const char *path) {
    constexpr float kCentres_hz[] = {80.0f, 300.0f, 1000.0f, 3500.0f, 12000.0f};
    for (int band = 0; band < 5; ++band) {
        const uint32_t fx = BASS_ChannelSetFX(channel, BASS_FX_DX8_PARAMEQ, 0);
        const ParamEq params{kCentres_hz[band], 24.0f, 3.0f * static_cast<float>(band + 1)};
        if (fx == 0 || !BASS_FXSetParameters(fx, &params))
            return false;
    }
    return BASS_Encode_Start(channel, path, BASS_ENCODE_PCM, nullptr, nullptr) != 0;
}

// The child: opens `url` with the call of `kind`, plays `seconds` on the
// null device (through the equalizer into a recording at `recordPath` when
// there is one) and prints "<open call ns> <first audio ns> <played s>
// <bytes recorded>".
int play(const char *url, const char *kind, int seconds, const char *recordPath) {
    if (!BASS_Init(0, 44100, 0, nullptr, nullptr))
        return 2;
    const auto called = Clock::now();
    const uint32_t channel =
        std::strcmp(kind, "aac") == 0
            ? BASS_AAC_StreamCreateURL(url, 0, BASS_STREAM_STATUS, nullptr, nullptr)
            : BASS_StreamCreateURL(url, 0, BASS_STREAM_STATUS, nullptr, nullptr);
    const auto opened = Clock::now();
    if (channel == 0)
        return 3;
    if (recordPath != nullptr && !addEqualizerAndRecording(channel, recordPath))
        return 4;
    BASS_ChannelPlay(channel, false);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double played =
        BASS_ChannelBytes2Seconds(channel, BASS_ChannelGetPosition(channel, BASS_POS_BYTE));
    BASS_StreamFree(channel); // closes the recording
    std::error_code error;
    const auto recorded = recordPath != nullptr ? std::filesystem::file_size(recordPath, error) : 0;
    std::printf("%lld %lld %.3f %llu\n", static_cast<long long>(nanosOf(called)),
                static_cast<long long>(nanosOf(opened)), played,
                static_cast<unsigned long long>(error ? 0 : recorded));
    return 0;
}

struct Format {
    const char *name;
    AudioCodec codec;
    int kbps;
    const char *kind;
    int rate_hz = 44100; // of the encoding
    bool ogg = false;    // titles in the stream, none in ICY metadata
    bool hls = false;    // an HLS station (ADTS segments) on hlsServer()
};
const Format kFormats[] = {{"mp3_128k", AudioCodec::Mp3, 128, "mpeg"},
                           {"aac_64k", AudioCodec::AacAdts, 64, "aac"},
                           {"opus_96k", AudioCodec::OggOpus, 96, "mpeg", 48000, true},
                           {"vorbis_128k", AudioCodec::OggVorbis, 128, "mpeg", 44100, true},
                           {"hls_aac_128k", AudioCodec::AacAdts, 128, "aac", 44100, false, true}};
constexpr double kHlsSegmentSeconds = 6.0;

RadioServer &server() {
    static RadioServer *radio = [] {
        auto *s = new RadioServer;
        for (const Format &f : kFormats) {
            if (f.hls)
                continue;
            RadioStream stream;
            stream.codec = f.codec;
            stream.bitrate_kbps = f.kbps;
            stream.seconds_encoded = 30.0;
            stream.tone.rate_hz = f.rate_hz;
            stream.metaint_bytes = f.ogg ? 0 : 16000; // as Icecast sends it
            stream.burst_bytes = 64 * 1024;
            if (f.ogg) {
                // Paced at the rate the encoder reached on the tone, which
                // may fall short of the rate asked for.
                const std::string clip =
                    testsupport::EncodeTone(f.codec, f.kbps, stream.seconds_encoded, stream.tone,
                                            {"Loopback Artist", f.name});
                stream.bitrate_kbps = static_cast<int>(static_cast<double>(clip.size()) * 8.0 /
                                                       stream.seconds_encoded / 1000.0) +
                                      1;
                stream.clip = std::make_shared<const std::string>(clip);
            }
            s->AddStream(std::string("/") + f.name, stream);
        }
        RadioStream stalling;
        stalling.pace = 0;
        stalling.fault = testsupport::Fault::StallAfter;
        stalling.fault_after_bytes = 65536;
        s->AddStream("/stall", stalling);
        return s;
    }();
    return *radio;
}

testsupport::HlsServer &hlsServer() {
    static testsupport::HlsServer *hls = [] {
        auto *s = new testsupport::HlsServer;
        for (const Format &f : kFormats) {
            if (!f.hls)
                continue;
            testsupport::HlsStation station;
            station.bitrate_kbps = f.kbps;
            station.segment_seconds = kHlsSegmentSeconds;
            station.window = 5;
            s->AddStation(std::string("/") + f.name, station);
        }
        return s;
    }();
    return *hls;
}

std::string urlOf(const Format &format) {
    return format.hls ? hlsServer().Url(std::string("/") + format.name + "/index.m3u8")
                      : server().Url(std::string("/") + format.name);
}

// When the server sent what the first audio comes from: its first audio
// byte, or for HLS the first segment after `since` in full.
std::optional<Clock::time_point> firstSent(const Format &format, Clock::time_point since) {
    return format.hls ? hlsServer().FirstSegmentSentAfter(since) : server().FirstAudioByteTime();
}

double msBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

void Library(benchmark::State &state, const Format &format) {
    const int seconds = playSeconds();
    const std::string url = urlOf(format);
    for (auto _ : state) {
        const auto spawned = Clock::now();
        const ChildRun run =
            runChild({selfPath(), "--play", url, format.kind, std::to_string(seconds)});
        long long called = 0;
        long long opened = 0;
        double played = 0.0;
        const auto firstByte = firstSent(format, spawned);
        if (!run.ok || !firstByte ||
            std::sscanf(run.output.c_str(), "%lld %lld %lf", &called, &opened, &played) != 3) {
            state.SkipWithError("the library's run failed");
            return;
        }
        state.counters["first_audio_ms"] = static_cast<double>(opened - called) / 1e6;
        state.counters["after_first_byte_ms"] =
            static_cast<double>(opened - nanosOf(*firstByte)) / 1e6;
        state.counters["cpu_s_per_60s"] = run.cpuSeconds / seconds * 60.0;
        state.counters["peak_rss_MiB"] = run.peakRssMiB;
        state.counters["played_s"] = played;
        // The same program started with the library's shared libraries and
        // its null device, playing nothing: the part of the RSS that is
        // Debian's FFmpeg and its dependencies being mapped.
        const ChildRun idle = runChild({selfPath(), "--idle"});
        state.counters["idle_rss_MiB"] = idle.peakRssMiB;
    }
}

// Plain playback of the MP3 stream and the same with the equalizer's five
// bands and a WAV recording, as two processes side by side, so that both
// meet the same conditions (this machine's CPU time per wake-up varies from
// one minute to the next by more than what is measured); the machine has
// cores to spare for both. VELOTUNE_BENCH_ROUNDS pairs (default 3);
// whole-process CPU per 60 s, medians. `startup_cpu_s` is the CPU of a
// process that starts the library and ends, which both runs also contain.
void EqualizerAndRecording(benchmark::State &state) {
    const int seconds = playSeconds();
    const int rounds = benchsupport::EnvCount("VELOTUNE_BENCH_ROUNDS", 3);
    const Format &format = kFormats[0];
    const std::string url = server().Url(std::string("/") + format.name);
    const std::string record = (std::filesystem::temp_directory_path() /
                                ("stream_bench." + std::to_string(getpid()) + ".wav"))
                                   .string();
    const std::vector<std::string> plainArgs = {selfPath(), "--play", url, format.kind,
                                                std::to_string(seconds)};
    std::vector<std::string> recordingArgs = plainArgs;
    recordingArgs.push_back(record);
    for (auto _ : state) {
        std::vector<double> plain, added, startup;
        double recordedSeconds = 0.0;
        for (int round = 0; round < rounds; ++round) {
            ChildRun without;
            std::thread beside([&] { without = runChild(plainArgs); });
            const ChildRun with = runChild(recordingArgs);
            beside.join();
            const ChildRun idle = runChild({selfPath(), "--idle"});
            unsigned long long bytes = 0;
            double ignored = 0.0;
            long long ns = 0;
            if (!without.ok || !with.ok ||
                std::sscanf(with.output.c_str(), "%lld %lld %lf %llu", &ns, &ns, &ignored,
                            &bytes) != 4 ||
                bytes == 0) {
                state.SkipWithError("a run failed or recorded nothing");
                return;
            }
            recordedSeconds = static_cast<double>(bytes - 44) / (44100.0 * 4);
            plain.push_back(without.cpuSeconds / seconds * 60.0);
            added.push_back((with.cpuSeconds - without.cpuSeconds) / seconds * 60.0);
            startup.push_back(idle.cpuSeconds);
        }
        const double plainCpu = benchsupport::Median(plain);
        const double addedCpu = benchsupport::Median(added);
        state.counters["plain_cpu_s_per_60s"] = plainCpu;
        state.counters["added_cpu_s_per_60s"] = addedCpu;
        state.counters["added_percent"] = 100.0 * addedCpu / plainCpu;
        state.counters["added_percent_lowest"] =
            100.0 * *std::min_element(added.begin(), added.end()) / plainCpu;
        state.counters["added_percent_highest"] =
            100.0 * *std::max_element(added.begin(), added.end()) / plainCpu;
        state.counters["startup_cpu_s"] = benchsupport::Median(startup);
        state.counters["recorded_s"] = recordedSeconds;
    }
    std::filesystem::remove(record);
}

// `resample`: ffmpeg also converts to the library's output rate, 44.1 kHz,
// which a stream at another rate costs the library and `-f null` skips.
void Ffmpeg(benchmark::State &state, const Format &format, bool resample) {
    const int seconds = playSeconds();
    const std::string url = urlOf(format);
    for (auto _ : state) {
        // First audio: decoded samples on a pipe, flushed packet by packet.
        const auto spawned = Clock::now();
        const ChildRun first =
            runChild({"ffmpeg", "-nostdin", "-loglevel", "error", "-i", url, "-t", "1", "-f",
                      "f32le", "-flush_packets", "1", "pipe:1"});
        const auto firstByte = firstSent(format, spawned);
        // CPU and memory: the command line the figures are compared with.
        std::vector<std::string> decodeArgs = {
            "ffmpeg", "-nostdin", "-loglevel", "error", "-i", url, "-t", std::to_string(seconds)};
        if (resample)
            decodeArgs.insert(decodeArgs.end(), {"-ar", "44100"});
        decodeArgs.insert(decodeArgs.end(), {"-f", "null", "-"});
        const ChildRun decode = runChild(decodeArgs);
        if (!first.ok || !first.firstOutput || !firstByte || !decode.ok) {
            state.SkipWithError("ffmpeg failed (is it installed?)");
            return;
        }
        state.counters["first_audio_ms"] = msBetween(spawned, *first.firstOutput);
        state.counters["after_first_byte_ms"] = msBetween(*firstByte, *first.firstOutput);
        state.counters["cpu_s_per_60s"] = decode.cpuSeconds / seconds * 60.0;
        state.counters["peak_rss_MiB"] = decode.peakRssMiB;
    }
}

void FreeWhileStalled(benchmark::State &state) {
    BASS_Init(0, 44100, 0, nullptr, nullptr);
    const std::string url = server().Url("/stall");
    for (auto _ : state) {
        state.PauseTiming();
        const uint32_t channel = BASS_StreamCreateURL(url.c_str(), 0, 0, nullptr, nullptr);
        BASS_ChannelPlay(channel, false);
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (BASS_StreamGetFilePosition(channel, BASS_FILEPOS_END) < 65536 &&
               Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        state.ResumeTiming();
        if (!BASS_StreamFree(channel))
            state.SkipWithError("free failed");
    }
}

} // namespace

int main(int argc, char **argv) {
    if ((argc == 5 || argc == 6) && std::strcmp(argv[1], "--play") == 0)
        return play(argv[2], argv[3], std::atoi(argv[4]), argc == 6 ? argv[5] : nullptr);
    if (argc == 2 && std::strcmp(argv[1], "--idle") == 0)
        return BASS_Init(0, 44100, 0, nullptr, nullptr) ? 0 : 2;
    for (const Format &format : kFormats) {
        benchmark::RegisterBenchmark((std::string("Library/") + format.name).c_str(), Library,
                                     format)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("Ffmpeg/") + format.name).c_str(), Ffmpeg, format,
                                     false)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
        if (format.rate_hz != 44100) {
            benchmark::RegisterBenchmark((std::string("FfmpegAt44k/") + format.name).c_str(),
                                         Ffmpeg, format, true)
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::RegisterBenchmark("EqualizerAndRecording", EqualizerAndRecording)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("FreeWhileStalled", FreeWhileStalled)
        ->Iterations(20)
        ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
