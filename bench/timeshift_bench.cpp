// The time-shift buffer's costs, in this process on the null device against
// a loopback station (MP3 128 kbps, paced, on its own clock):
//   - the library's threads (network, decode, output) while paused and
//     buffering against while playing: CPU seconds and wake-ups
//     (voluntary context switches) a minute;
//   - memory while buffering: resident set after a minute's bytes and after
//     an hour's, sent by a station that runs sixty times faster than real
//     time, so the hour takes a minute;
//   - from a seek (5 s back) or Go live to the output's taking the new
//     place's first frame: the library's whole part of the time to sound
//     (a sound server adds what it holds ahead, which its rewrite makes
//     short).
// Prints a table.

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "audio/audio.h"
#include "bench/bench_process.h"
#include "tests/support/radio_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using testsupport::RadioServer;
using testsupport::RadioStream;

bool IsLibraryThread(const std::string &name) {
    return name == "audio-net" || name == "audio-decode" || name == "audio-null-out";
}

struct Usage {
    double cpuSeconds = 0.0;
    uint64_t wakeups = 0;
};

Usage LibraryUsage() {
    Usage usage;
    for (const benchsupport::ThreadSample &thread : benchsupport::ThreadsOf(getpid())) {
        if (IsLibraryThread(thread.name)) {
            usage.cpuSeconds += thread.cpuSeconds;
            usage.wakeups += thread.voluntary;
        }
    }
    return usage;
}

// CPU seconds and wake-ups a minute of the library's threads over `span`.
Usage PerMinute(std::chrono::seconds span) {
    const Usage before = LibraryUsage();
    std::this_thread::sleep_for(span);
    const Usage after = LibraryUsage();
    const double minutes = static_cast<double>(span.count()) / 60.0;
    return {(after.cpuSeconds - before.cpuSeconds) / minutes,
            static_cast<uint64_t>(static_cast<double>(after.wakeups - before.wakeups) / minutes)};
}

double ResidentMiB() {
    return benchsupport::MemoryMiB(getpid(), "VmRSS").value_or(0.0);
}

// Milliseconds from `from` until the output has taken the first frame at
// or past `target` on the time line (the position moves past it); -1 when
// that did not come within a second.
double MillisToFrame(uint32_t channel, Clock::time_point from, uint64_t target) {
    const auto deadline = Clock::now() + 1s;
    while (BASS_ChannelGetPosition(channel, BASS_POS_BYTE) <= target) {
        if (Clock::now() >= deadline)
            return -1.0;
        std::this_thread::sleep_for(200us);
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

// 0, with a line on the standard error, when `url` does not open.
uint32_t Open(const std::string &url) {
    const uint32_t channel = BASS_StreamCreateURL(url.c_str(), 0, 0, nullptr, nullptr);
    if (channel == 0)
        std::fprintf(stderr, "timeshift_bench: cannot open %s (%d)\n", url.c_str(),
                     BASS_ErrorGetCode());
    return channel;
}

} // namespace

int main() {
    const benchsupport::TempFolder cache("velotune-timeshift-bench");
    // Before the library starts a thread of its own.
    // NOLINTNEXTLINE(concurrency-mt-unsafe)
    setenv("XDG_CACHE_HOME", cache.Path().c_str(), 1);
    if (!BASS_Init(0, 44100, 0, nullptr, nullptr)) {
        std::fprintf(stderr, "timeshift_bench: no null device\n");
        return 1;
    }
    const auto span = std::chrono::seconds(benchsupport::BenchSeconds(20));
    RadioServer server;

    // Paused and buffering against playing, and against playing without a
    // buffer.
    RadioStream live;
    live.seconds_encoded = 30.0;
    live.station_clock = true;
    const std::string liveUrl = server.AddStream("/live.mp3", live);
    BASS_SetConfig(BASS_CONFIG_TIMESHIFT_MINUTES, 0);
    const uint32_t plain = Open(liveUrl);
    if (plain == 0)
        return 1;
    BASS_ChannelPlay(plain, false);
    std::this_thread::sleep_for(2s);
    const Usage unbuffered = PerMinute(span);
    BASS_StreamFree(plain);
    BASS_SetConfig(BASS_CONFIG_TIMESHIFT_MINUTES, 90);
    const uint32_t channel = Open(liveUrl);
    if (channel == 0)
        return 1;
    BASS_ChannelPlay(channel, false);
    std::this_thread::sleep_for(2s);
    const Usage playing = PerMinute(span);
    BASS_ChannelPause(channel);
    const Usage paused = PerMinute(span);
    BASS_ChannelPlay(channel, false);

    // From a seek, and from Go live, to the new place's first frame.
    std::vector<double> seeks;
    std::vector<double> lives;
    for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(1s);
        const uint64_t position = BASS_ChannelGetPosition(channel, BASS_POS_BYTE);
        const uint64_t back = static_cast<uint64_t>(5.0 * 44100) * 8;
        const uint64_t target = position > back ? position - back : 0;
        auto from = Clock::now();
        BASS_ChannelSetPosition(channel, target, BASS_POS_BYTE);
        seeks.push_back(
            MillisToFrame(channel, from, BASS_ChannelGetPosition(channel, BASS_POS_BYTE)));
        std::this_thread::sleep_for(1s);
        from = Clock::now();
        TimeShiftInfo info;
        BASS_StreamGetTimeShift(channel, &info);
        BASS_ChannelSetPosition(channel, info.live + 44100 * 8, BASS_POS_BYTE);
        lives.push_back(
            MillisToFrame(channel, from, BASS_ChannelGetPosition(channel, BASS_POS_BYTE)));
    }
    BASS_StreamFree(channel);

    // Memory while an hour of a station's bytes goes into the buffer.
    RadioStream fast = live;
    fast.station_clock = false;
    fast.pace = 60.0;
    const uint32_t buffering = Open(server.AddStream("/fast.mp3", fast));
    if (buffering == 0)
        return 1;
    BASS_ChannelPlay(buffering, false);
    BASS_ChannelPause(buffering);
    const auto buffered = [&](double minutes) {
        const auto deadline = Clock::now() + 3min;
        while (Clock::now() < deadline) {
            TimeShiftInfo info;
            BASS_StreamGetTimeShift(buffering, &info);
            const double behind = BASS_ChannelBytes2Seconds(
                buffering, info.live - BASS_ChannelGetPosition(buffering, BASS_POS_BYTE));
            if (behind >= minutes * 60.0)
                return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    };
    const bool minute = buffered(1.0);
    const double afterMinute = ResidentMiB();
    const bool hour = buffered(60.0);
    const double afterHour = ResidentMiB();
    BASS_StreamFree(buffering);

    std::printf("time-shift buffer, MP3 128 kbps, null device (%lld s each)\n",
                static_cast<long long>(span.count()));
    std::printf("%-34s %12s %14s\n", "library threads", "CPU s/min", "wake-ups/min");
    std::printf("%-34s %12.3f %14llu\n", "playing, no buffer", unbuffered.cpuSeconds,
                static_cast<unsigned long long>(unbuffered.wakeups));
    std::printf("%-34s %12.3f %14llu\n", "playing", playing.cpuSeconds,
                static_cast<unsigned long long>(playing.wakeups));
    std::printf("%-34s %12.3f %14llu\n", "paused, buffering", paused.cpuSeconds,
                static_cast<unsigned long long>(paused.wakeups));
    std::printf("%-34s %12s\n", "resident set", "MiB");
    std::printf("%-34s %12.1f%s\n", "after a minute buffered", afterMinute,
                minute ? "" : " (not reached)");
    std::printf("%-34s %12.1f%s\n", "after an hour buffered", afterHour,
                hour ? "" : " (not reached)");
    std::printf("%-34s %12s\n", "to the first frame rendered", "median ms");
    std::printf("%-34s %12.1f\n", "seek back 5 s", benchsupport::Median(seeks));
    std::printf("%-34s %12.1f\n", "go live", benchsupport::Median(lives));
    return 0;
}
